// The inactive-customer sweep against a real store: the cutoff day itself and the day before, EndDate
// set and unset, null and quoted values, and configurations that must leave every list untouched.
#include "pipelines/inactivity.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/filebytes.hpp"
#include "support/logcapture.hpp"
#include "support/pgtest.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using filebytes::read_bytes;
using jsonio::Json;
using pipelines::inactivity::IGNORED_LISTS;

// The header line, then the data lines sorted (the lists keep the database's group order).
std::vector<std::string> list_lines(const fs::path& path) {
    const std::string bytes = read_bytes(path);
    EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n' && bytes.find('\r') == std::string::npos) << path;
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
    return lines;
}

// Runs in a folder of its own laid out like the repository root (Data/ beside the configuration),
// against a fresh store holding the transactions table.
class InactivitySweep : public ::testing::Test {
  protected:
    void SetUp() override {
        store = pgtest::fresh_store("inactivity");
        root = filebytes::fresh_folder(
            std::string("inactivity_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(), "Data");
        previous_dir = fs::current_path();
        fs::current_path(root);
        config = Json{{"InactiveCustomerIgnore", true},
                      {"SegmentColumn", "Material Group"},
                      {"EndDate", "2024-05-01"},
                      {"TransactionsTable", {{"name", "transactions"}}},
                      {"CustomerInactivityMonthsWeekly", 3},
                      {"CustomerInactivityMonthsMonthly", 3.5},
                      {"CustomerInactivityMonthsQuarterly", 12},
                      {"CustomerInactivityMonthsYearly", 40}};
    }
    void TearDown() override {
        fs::current_path(previous_dir);
        fs::remove_all(root);
    }

    // One run of the sweep with the current `config`; `now` 2024-05-01 10:00 fixes today.
    void sweep() {
        const std::string path = (root / "schema.json").string();
        std::ofstream(path) << config.dump(2);
        pipelines::inactivity::run_inactivity_sweep(
            [&] {
                return config::enginehub::DBConfig(path, pgtest::settings_json(store), pgtest::settings_json(store),
                                                   pgtest::settings_json(store));
            },
            frame::Timestamp::ymd(2024, 5, 1, 10));
    }

    void write_old_lists() {
        for (const auto& list : IGNORED_LISTS) std::ofstream(list.path) << "Customer,Material Group\nold,list\n";
    }
    void expect_old_lists() {
        for (const auto& list : IGNORED_LISTS) EXPECT_EQ(read_bytes(list.path), "Customer,Material Group\nold,list\n");
    }

    sqlkit::ConnSettings store;
    fs::path root, previous_dir;
    Json config;
};

// With EndDate 2024-05-01 the cutoffs are 2024-02-01 (weekly, 3 months), 2024-01-17 (monthly, 3.5),
// 2023-05-07 (quarterly, 12) and 2021-01-17 (yearly, 40).
store_fixture::Line sale(std::optional<std::string> customer, std::optional<std::string> group, const char* date,
                         double cartons, const char* label) {
    store_fixture::Line line{date, cartons, customer, group};
    line.label = label;
    return line;
}

const std::vector<store_fixture::Line> ACTIVITY = {
    sale("C1", "G1", "2024-02-01", 4, "historical"),
    sale("C1", "G1", "2023-11-01", 9, "historical"),
    sale("C2", "G1", "2024-01-31", 1, "historical"),
    sale("C2", "G1", "2024-03-01", 0, "historical"),
    sale("C2", "G1", "2024-04-01", 5, "Weekly_Running_Customer_MaterialGroup"),
    sale("C3", "Snacks, Sweet", "2023-01-01", 2, "historical"),
    sale("C4", "G2", "2024-03-01", 0, "historical"),
    sale("C4", "G2", "2024-03-02", -3, "historical"),
    sale("C4", "G2", "2024-03-03", frame::NaN, "historical"),
    sale("C5", "G2", "2024-04-01", 0, "historical"),
    sale("C5", "G2", "2024-05-01", 6, "historical"),
    sale("C5", "G2", "2024-06-01", 6, "historical"),
    sale("C6", "G3", "2024-05-15", 7, "historical"),
    sale("C \"7\"", "G1", "2024-01-16", 3, "historical"),
    sale(std::nullopt, "G1", "2020-01-01", 1, "historical"),
    sale("C8", std::nullopt, "2020-01-01", 1, "historical"),
    sale("C9", "G1", "2020-01-01", 1, "Weekly_Demand_Customer_MaterialGroup"),
};

TEST_F(InactivitySweep, ListsSegmentsWhoseLastSaleIsBeforeEachCutoff) {
    store_fixture::insert(*sqlkit::Engine::create(store), ACTIVITY);
    const std::string quoted_customer = "\"C \"\"7\"\"\",G1";
    struct Case {
        Json end_date;
        std::vector<std::vector<std::string>> lists;  // weekly, monthly, quarterly, yearly
    };
    const std::vector<Case> cases = {
        // C1's last sale lies on the weekly cutoff and stays off that list; C2's, one day earlier,
        // is on it. C5 sold only from EndDate on and counts as never; C6 has no row before EndDate.
        {"2024-05-01",
         {{"Customer,Material Group", quoted_customer, "C2,G1", "C3,\"Snacks, Sweet\"", "C4,G2", "C5,G2"},
          {"Customer,Material Group", quoted_customer, "C3,\"Snacks, Sweet\"", "C4,G2", "C5,G2"},
          {"Customer,Material Group", "C3,\"Snacks, Sweet\"", "C4,G2", "C5,G2"},
          {"Customer,Material Group", "C4,G2", "C5,G2"}}},
        // Without EndDate today is 2024-05-01 as well, and every row counts: C5 and C6 sold lately.
        {"",
         {{"Customer,Material Group", quoted_customer, "C2,G1", "C3,\"Snacks, Sweet\"", "C4,G2"},
          {"Customer,Material Group", quoted_customer, "C3,\"Snacks, Sweet\"", "C4,G2"},
          {"Customer,Material Group", "C3,\"Snacks, Sweet\"", "C4,G2"},
          {"Customer,Material Group", "C4,G2"}}},
    };
    for (const auto& c : cases) {
        config["EndDate"] = c.end_date;
        logcapture::LogCapture log("inactivity_sweep");
        sweep();
        for (std::size_t i = 0; i < IGNORED_LISTS.size(); ++i) {
            EXPECT_EQ(list_lines(IGNORED_LISTS[i].path), c.lists[i]) << IGNORED_LISTS[i].path << " " << c.end_date;
        }
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"[info] Starting the inactivity_sweep process.",
                                            "[info] Updated ignored_segments files with inactive customers "
                                            "(SegmentColumn='Material Group')."}));
    }
}

// The smallest threshold, 0 months, lists every segment without a sale on or after today (a negative
// one is refused: see BadSettingsLeaveEveryListAsItWas).
TEST_F(InactivitySweep, AThresholdOfNoMonthsListsEverySegmentWithoutASaleFromToday) {
    store_fixture::insert(*sqlkit::Engine::create(store), ACTIVITY);
    config["CustomerInactivityMonthsWeekly"] = 0;
    sweep();
    EXPECT_EQ(list_lines(IGNORED_LISTS[0].path),
              (std::vector<std::string>{"Customer,Material Group", "\"C \"\"7\"\"\",G1", "C1,G1", "C2,G1",
                                        "C3,\"Snacks, Sweet\"", "C4,G2", "C5,G2"}));
}

// Every list read back as CSV, as the forecasting programs read it: its (customer, segment) pairs
// sorted, the header first.
std::vector<std::vector<std::string>> list_records(const std::string& path) {
    const frame::Frame f = frame::read_csv(path);
    std::vector<std::vector<std::string>> records;
    for (std::size_t r = 0; r < f.rows(); ++r) records.push_back({f.col(0).text(r), f.col(1).text(r)});
    std::sort(records.begin(), records.end());
    records.insert(records.begin(), f.names());
    return records;
}

// A null "Date1" is no sale date: a segment whose only positive sale lacks its date is never listed,
// one whose only row lacks it and sold nothing counts as 1990-01-01. A value holding a line feed is
// written quoted and reads back whole.
TEST_F(InactivitySweep, NullDatesAndLineFeedsInValues) {
    const auto engine = sqlkit::Engine::create(store);
    store_fixture::insert(*engine, {sale("C10", "G4", "1999-09-09", 5, "historical"),
                                    sale("C11", "G4", "1999-09-09", 0, "historical"),
                                    sale("C12", "G4", "2024-04-30", 2, "historical"),
                                    sale("C12", "G4", "1999-09-09", 3, "historical"),
                                    sale("Line\nFeed", "G4", "2020-01-01", 1, "historical"),
                                    sale("C13", "Two\nLines", "2020-01-01", 1, "historical")});
    sqlkit::exec(*engine, "UPDATE transactions SET \"Date1\" = NULL WHERE \"Date1\" = '1999-09-09'");
    config["EndDate"] = "";
    sweep();
    const std::vector<std::vector<std::string>> expected = {
        {"Customer", "Material Group"}, {"C11", "G4"}, {"C13", "Two\nLines"}, {"Line\nFeed", "G4"}};
    for (const auto& list : IGNORED_LISTS) EXPECT_EQ(list_records(list.path), expected) << list.path;
    const std::string bytes = read_bytes(IGNORED_LISTS[0].path);
    EXPECT_NE(bytes.find("\n\"Line\nFeed\",G4\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\nC13,\"Two\nLines\"\n"), std::string::npos) << bytes;
}

// A list that cannot be written (a folder in its place) stops the sweep there with an error naming
// it: the lists before it are rewritten, it and the one after keep what they held.
TEST_F(InactivitySweep, FailureAtTheThirdListKeepsItAndTheFourth) {
    store_fixture::insert(*sqlkit::Engine::create(store), ACTIVITY);
    write_old_lists();
    const std::string third = IGNORED_LISTS[2].path;
    fs::remove(third);
    fs::create_directories(fs::path(third) / "inside");
    try {
        sweep();
        ADD_FAILURE() << "the sweep wrote over a folder";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(third), std::string::npos) << e.what();
    }
    EXPECT_EQ(list_lines(IGNORED_LISTS[0].path).size(), 6u);  // header and the five weekly segments
    EXPECT_EQ(list_lines(IGNORED_LISTS[1].path).size(), 5u);
    EXPECT_TRUE(fs::is_directory(fs::path(third) / "inside"));
    EXPECT_EQ(read_bytes(IGNORED_LISTS[3].path), "Customer,Material Group\nold,list\n");
    EXPECT_EQ(std::distance(fs::directory_iterator("Data"), fs::directory_iterator()), 4);  // no temporary left
}

TEST_F(InactivitySweep, EmptyStoreGivesHeaderOnlyLists) {
    config["SegmentColumn"] = "Material";
    sweep();
    for (const auto& list : IGNORED_LISTS) EXPECT_EQ(read_bytes(list.path), "Customer,Material\n");
}

TEST_F(InactivitySweep, FlagOffTouchesNoList) {
    store_fixture::insert(*sqlkit::Engine::create(store), ACTIVITY);
    write_old_lists();
    config["InactiveCustomerIgnore"] = false;
    config.erase("SegmentColumn");  // nothing else is read
    logcapture::LogCapture log("inactivity_sweep");
    sweep();
    expect_old_lists();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[info] Starting the inactivity_sweep process.",
                  "[info] Skipped the customer filter pipeline as configured in the configuration file."}));

    fs::remove_all("Data");  // absent lists are no error either
    EXPECT_NO_THROW(sweep());
    EXPECT_FALSE(fs::exists("Data"));
}

TEST_F(InactivitySweep, BadSettingsLeaveEveryListAsItWas) {
    store_fixture::insert(*sqlkit::Engine::create(store), ACTIVITY);
    const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
        {"flag missing", [](Json& c) { c.erase("InactiveCustomerIgnore"); }},
        {"segment column missing", [](Json& c) { c.erase("SegmentColumn"); }},
        {"EndDate missing", [](Json& c) { c.erase("EndDate"); }},
        {"EndDate not ISO", [](Json& c) { c["EndDate"] = "03/04/2024"; }},
        {"table missing", [](Json& c) { c["TransactionsTable"]["name"] = "no_such_table"; }},
        {"last threshold missing", [](Json& c) { c.erase("CustomerInactivityMonthsYearly"); }},
        {"threshold as text", [](Json& c) { c["CustomerInactivityMonthsQuarterly"] = "12"; }},
        {"threshold null", [](Json& c) { c["CustomerInactivityMonthsMonthly"] = nullptr; }},
        {"threshold below 0", [](Json& c) { c["CustomerInactivityMonthsYearly"] = -1; }},
        {"threshold a fraction below 0", [](Json& c) { c["CustomerInactivityMonthsWeekly"] = -0.5; }},
    };
    const Json good = config;
    for (const auto& [name, spoil] : cases) {
        write_old_lists();
        config = good;
        spoil(config);
        EXPECT_ANY_THROW(sweep()) << name;
        expect_old_lists();
    }
}

}  // namespace
