// The standard run against a seeded store: segment table, start-up cleaning, segment identity and
// skips, uploads with their labels, order and rows, the frozen cadence, forecasting options and
// failures part-way.
#include "runfixture.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "db/upload.hpp"
#include "forecast/demand.hpp"
#include "postprocess/postprocess.hpp"

namespace runtest {
namespace {

using frame::Frame;
using Segments = RunStore;
using Cleaning = RunStore;
using Identity = RunStore;
using Uploads = RunStore;
using Forecasting = RunStore;
using Driver = RunStore;

// The customer segment that most tests run: Customer C1 and Material Group G1 with no sales
// office. The log lines checked below print it as {'Customer': 'C1', 'Material Group': 'G1'}.
const rc::SegmentRow C1{"C1", "G1", std::nullopt};

// Renders one column as texts, one per row in row order, so a whole column can be compared with a
// literal vector. A null becomes "<null>" so it stays apart from an empty text. Every other cell
// goes through frame::to_text, which is why kilograms come back as "100" rather than as a number.
std::vector<std::string> texts(const Frame& f, const std::string& column) {
    std::vector<std::string> out;
    for (size_t r = 0; r < f.rows(); ++r)
        out.push_back(f.col(column).is_null(r) ? "<null>" : frame::to_text(f.col(column).get(r)));
    return out;
}

// Takes its argument by value and returns it sorted. It is used where the store returns rows in no
// fixed order (a SELECT without ORDER BY), so both sides are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Labels in the order the store received their rows (each label once, at its first row).
void record_write_order(const sqlkit::ConnSettings& db) {
    // Must run before the writes it is meant to trace. The AFTER INSERT trigger appends each
    // inserted row's metadata_version to write_log, and the bigserial seq numbers those rows in
    // insertion order. The table outlives a run, so a second traced run has to TRUNCATE it first.
    run_script(db,
               "CREATE TABLE write_log (seq bigserial, label text);"
               "CREATE FUNCTION log_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "INSERT INTO write_log (label) VALUES (NEW.metadata_version); RETURN NEW; END $$;"
               "CREATE TRIGGER log_write AFTER INSERT ON transactions FOR EACH ROW EXECUTE FUNCTION log_write();");
}
// Groups the logged rows by label and orders the groups by their smallest seq, so each label
// appears once, at the place of its first row. Historical rows are left out, so sales seeded after
// the trigger was made do not show up among the run's labels.
std::vector<std::string> write_order(sqlkit::Engine& engine) {
    const Frame f = sqlkit::read_frame(
        engine, "SELECT label FROM write_log WHERE label <> 'historical' GROUP BY label ORDER BY MIN(seq)");
    return texts(f, "label");
}

// Five sales: customers "123" and "00123" and C1 in G1, C2 in G2, and an empty customer in G2 at
// Jeddah. The results show that the others are at Riyadh. The ignored list holds 00123/G1; the
// blacklist holds C2/G2 and C1/G9.
TEST_F(Segments, CustomersFirstListsMatchExactTextLocationsUnfiltered) {
    sale("2024-01-03", "123", "G1", 50);
    sale("2024-01-03", "00123", "G1", 40);
    sale("2024-01-03", "C1", "G1", 30);
    sale("2024-01-03", "C2", "G2", 20);
    sale("2024-01-03", "", "G2", 10, -1, "M1", "Jeddah");
    // false keeps the location segments (one per office and material group), which follow the
    // customer ones.
    schema["IgnoreLocationMaterialGroupSegments"] = false;
    Frame ignored =
        frame::make_frame({{"Customer", Column::texts({"00123"})}, {"Material Group", Column::texts({"G1"})}});
    Frame blacklist =
        frame::make_frame({{"Customer", Column::texts({"C2", "C1"})}, {"Material Group", Column::texts({"G2", "G9"})}});
    // Both lists are passed by reference and come back with a key column written into them, as
    // checked below.
    const Frame segments =
        rc::_load_segments(schema, *engine, ignored, blacklist, "Material Group", logger, std::nullopt);
    EXPECT_EQ(segments.names(),
              (std::vector<std::string>{"Customer", "Material Group", "total_sales_kg", "Sales Office Desc. EN"}));
    // "00123" is ignored while "123" stays, because the lists match exact text, not numbers. C2/G2
    // is blacklisted, but C1/G9 names another group, so C1 stays. The empty customer makes no
    // customer row. The three location rows carry a null Customer.
    EXPECT_EQ(texts(segments, "Customer"), (std::vector<std::string>{"123", "C1", "<null>", "<null>", "<null>"}));
    // There are two Riyadh rows: G1 from the first three sales and G2 from C2's sale. Then comes
    // Jeddah. Neither the ignored entry 00123/G1 nor the blacklisted C2/G2 removes a location
    // segment at the same office and group.
    EXPECT_EQ(texts(segments, "Sales Office Desc. EN"),
              (std::vector<std::string>{"<null>", "<null>", "Riyadh", "Riyadh", "Jeddah"}));
    // The index runs 0 to 4 after filtering, so removed rows leave no gaps.
    EXPECT_EQ(segments.index(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    // The key is the Customer text and the segment column's text joined by an underscore, kept in
    // the list's own row order.
    EXPECT_EQ(texts(ignored, "key"), (std::vector<std::string>{"00123_G1"}));
    EXPECT_EQ(texts(blacklist, "key"), (std::vector<std::string>{"C2_G2", "C1_G9"}));
    // Only the logged queries appear: both lists carry the segment column, so no line starts with
    // "warning".
    EXPECT_TRUE(lines().size() >= 2);  // the two logged queries, no warning
    for (const auto& line : lines()) EXPECT_EQ(line.rfind("warning", 0), std::string::npos) << line;
}

// Two sales. The ignored list names its group column MaterialGroup and the blacklist names it
// Material; neither matches the SegmentColumn "Material Group".
TEST_F(Segments, ListsWithoutTheSegmentColumnWarnAndLocationsCanBeSwitchedOff) {
    sale("2024-01-03", "C1", "G1", 30);
    sale("2024-01-03", "C2", "G2", 20);
    // true leaves out location segments, yet the office column is still part of the result, as
    // checked below.
    schema["IgnoreLocationMaterialGroupSegments"] = true;
    Frame ignored = frame::make_frame({{"Customer", Column::texts({"C1"})}, {"MaterialGroup", Column::texts({"G1"})}});
    Frame blacklist = frame::make_frame({{"Customer", Column::texts({"C2"})}, {"Material", Column::texts({"G2"})}});
    // Called without the optional whitelist argument.
    const Frame segments = rc::_load_segments(schema, *engine, ignored, blacklist, "Material Group", logger);
    // Both lists are skipped whole, so C1 (named in the ignored list) and C2 (named in the
    // blacklist) both remain.
    EXPECT_EQ(texts(segments, "Customer"), (std::vector<std::string>{"C1", "C2"}));
    EXPECT_TRUE(segments.has("Sales Office Desc. EN"));
    // A list that lacks the segment column gets no key column.
    EXPECT_FALSE(ignored.has("key"));
    EXPECT_TRUE(
        logged("warning|ignored_segments CSV missing column 'Material Group' — skipping ignored segments "
               "filter. Update CSV to match SegmentColumn='Material Group'."));
    EXPECT_TRUE(
        logged("warning|blacklist_segments CSV missing column 'Material Group' — skipping blacklist filter. "
               "Update CSV to match SegmentColumn='Material Group'."));

    // Every customer segment is ignored; with locations switched off, nothing remains.
    Frame all_ignored =
        frame::make_frame({{"Customer", Column::texts({"C1", "C2"})}, {"Material Group", Column::texts({"G1", "G2"})}});
    // Two empty text columns under the right headers: a list that filters nothing and raises no
    // warning.
    Frame none =
        frame::make_frame({{"Customer", Column(frame::DType::Text)}, {"Material Group", Column(frame::DType::Text)}});
    // No rows come back, but the frame has the same four columns as a filled result, so the column
    // layout does not depend on the count.
    const Frame empty = rc::_load_segments(schema, *engine, all_ignored, none, "Material Group", logger);
    EXPECT_EQ(empty.rows(), 0u);
    EXPECT_EQ(empty.names(),
              (std::vector<std::string>{"Customer", "Material Group", "total_sales_kg", "Sales Office Desc. EN"}));
}

// What the attempted segments of a run will read, as their reads take it: per read the office on the
// most days of the rows it takes (ties to the smaller name; the fallback office when none names one),
// from the start of the history window (a week or month after the first row), on to the last row or
// only up to the window's end; the returns that they re-date (less a last period that the series drop);
// the earliest end of a window. A segment skipped at once, or whose window holds no period, reads nothing.
TEST_F(Segments, WhatTheAttemptedSegmentsReadsWillLookUp) {
    // C1: Riyadh on three days of its window, Makkah on two (with four large lines, and a line of no
    // number on a third day); returns on 2024-03-06 and on its last day, the Friday 2024-06-21.
    for (const char* day : {"2024-01-03", "2024-01-10", "2024-01-17", "2024-01-24"}) sale(day, "C1", "G1", 10);
    // Two days at Makkah, each with lines of 300 and 200 cartons. Makkah holds far more cartons
    // than Riyadh yet fewer days, and the weekly expectations still pick Riyadh, so the office is
    // chosen by days, not by quantity.
    for (const char* day : {"2024-02-07", "2024-02-14"})
        for (double car : {300.0, 200.0}) sale(day, "C1", "G1", car, -1, "M1", "Makkah");
    // A third Makkah day. Once its quantities are set to NaN it does not count as a day: with it
    // counted, Makkah and Riyadh would tie at three days and the tie would go to the smaller name,
    // Makkah.
    sale("2024-02-21", "C1", "G1", 1, -1, "M1", "Makkah");
    sqlkit::exec(*engine,
                 "UPDATE transactions SET \"Sales Qty (CAR)\" = 'NaN', \"Net Sales Qty (KG)\" = 'NaN'"
                 " WHERE \"Date1\" = '2024-02-21'");
    // C1's two returns: one here and one on its last row, the Friday 2024-06-21.
    sale("2024-03-06", "C1", "G1", -2);
    sale("2024-06-21", "C1", "G1", -1);
    // C2: no office on its rows.
    for (const char* day : {"2024-01-03", "2024-01-10", "2024-01-17"}) sale(day, "C2", "G1", 10, -1, "M1", "");
    // C2's office is set to NULL after insertion, so its reads take the fallback office, which the
    // expected lists name as Qassim.
    sqlkit::exec(*engine, "UPDATE transactions SET \"Sales Office Desc. EN\" = NULL WHERE \"Customer\" = 'C2'");
    // C3: rows only after EndDate; C4 never on the whitelist.
    for (const char* day : {"2024-07-05", "2024-07-12"}) sale(day, "C3", "G2", 10, -1, "M1", "Late Office");
    // C4 sells at Dammam but is missing from the whitelist built below, which matters only in the
    // whitelisted case.
    for (const char* day : {"2024-01-10", "2024-01-17"}) sale(day, "C4", "G1", 10, -1, "M1", "Dammam");
    // C7: Abha up to EndDate, a return from Tabuk, then Riyadh on three days after EndDate.
    sale("2024-01-03", "C7", "G3", 10);
    // C7's first row at 2024-01-03 carries the default office; these two sell at Abha, ahead of a
    // Tabuk return.
    for (const char* day : {"2024-01-10", "2024-01-17"}) sale(day, "C7", "G3", 10, -1, "M1", "Abha");
    // A return only, from Tabuk: as a location segment Tabuk is skipped at once, yet the daily
    // plan still reads it for C7.
    sale("2024-02-07", "C7", "G3", -1, -1, "M1", "Tabuk");
    // Three Riyadh days after the EndDate used in most cases. The monthly plan reads on to the
    // last row and so names Riyadh for C7, while the daily plan stops at the window's end and
    // names Abha.
    for (const char* day : {"2024-07-05", "2024-07-12", "2024-07-19"}) sale(day, "C7", "G3", 10);
    // The whitelist of C1 and C2, applied only in the case that sets WhitelistCustomers.
    const frame::Frame whitelist = frame::make_frame({{"Customer", Column::texts({"C1", "C2"})}});

    // The plans that the weekly and monthly runs build from the settings; the daily plan below is
    // spelled out by hand.
    const rc::ReadPlan weekly = rc::standard_reads(schema, rc::WEEKLY);
    const rc::ReadPlan monthly = rc::standard_reads(schema, rc::MONTHLY);
    // The daily run's reads, with ForecastKG off.
    const rc::ReadPlan daily{"W-Fri",
                             true,
                             {{"Sales Qty (CAR)"},
                              {"Net Sales Qty (KG)"},
                              {"Sales Qty (CAR)", false, true},
                              {"Sales Qty (CAR)", true, true}},
                             {{"Sales Qty (CAR)", "W-Fri"}, {"Net Sales Qty (KG)", "D"}}};
    // The expected suffixes mirror print_filter. A customer filter lists Customer and then
    // Material Group; a location filter lists Material Group and then the office, which is why the
    // two lambdas put their arguments in different places.
    const auto customer = [](const char* c, const char* g) {
        return fmt::format(" <- {{'Customer': '{}', 'Material Group': '{}'}}", c, g);
    };
    const auto location = [](const char* o, const char* g) {
        return fmt::format(" <- {{'Material Group': '{}', 'Sales Office Desc. EN': '{}'}}", g, o);
    };
    // One run of the read check: which plan, which EndDate (empty means each window runs to its
    // segment's last row), and whether whitelisting and location segments are on.
    struct Case {
        const char* what;
        const rc::ReadPlan* plan;
        std::string end_date;
        bool whitelisting, locations;
        std::vector<std::string> expected;  // office <- segment, then years of returns; the earliest end last
    };
    // For "weekly to each last row", C4's two rows leave no whole week between a start a week
    // after its first row and an end a week before its last, so it reads nothing. C2 keeps the one
    // week ending 2024-01-12, which becomes the earliest end.
    const std::vector<Case> cases = {
        {"weekly",
         &weekly,
         "2024-06-28",
         false,
         false,
         {"Riyadh" + customer("C1", "G1") + " 2024: 2024-02-07..2024-03-06", "Qassim" + customer("C2", "G1"),
          "Dammam" + customer("C4", "G1"), "end 2024-06-21" + customer("C1", "G1")}},
        // From February on C1 sold at Makkah only; C2 and C4 sold nothing, and the month's cut keeps C1's
        // last return.
        {"monthly",
         &monthly,
         "2024-06-28",
         false,
         false,
         {"Makkah" + customer("C1", "G1") + " 2024: 2024-03-06..2024-06-21",
          "Riyadh" + customer("C7", "G3") + " 2024: 2024-02-07..2024-02-07", "end 2024-05-31" + customer("C1", "G1")}},
        // Up to the window's end C7 sold at Abha, and its only return came from Tabuk.
        {"daily",
         &daily,
         "2024-06-28",
         false,
         false,
         {"Riyadh" + customer("C1", "G1") + " 2024: 2024-02-07..2024-03-06",
          "Abha" + customer("C7", "G3") + " 2024: 2024-02-07..2024-02-07",
          "Tabuk" + customer("C7", "G3") + " 2024: 2024-02-07..2024-02-07", "Qassim" + customer("C2", "G1"),
          "Dammam" + customer("C4", "G1"), "end 2024-06-21" + customer("C1", "G1")}},
        // Each window ends a week before its segment's last row: C2's first.
        {"weekly to each last row",
         &weekly,
         "",
         false,
         false,
         {"Riyadh" + customer("C1", "G1") + " 2024: 2024-02-07..2024-03-06", "Qassim" + customer("C2", "G1"),
          "end 2024-01-12" + customer("C2", "G1")}},
        // C4 and C7 off the whitelist; a location segment without an office is skipped at once, Tabuk's
        // holds a return only and Late Office's lies after EndDate.
        {"weekly, whitelisted, with locations",
         &weekly,
         "2024-06-28",
         true,
         true,
         {"Riyadh" + customer("C1", "G1") + " 2024: 2024-03-06..2024-03-06", "Qassim" + customer("C2", "G1"),
          "Makkah" + location("Makkah", "G1"), "Abha" + location("Abha", "G3"), "Dammam" + location("Dammam", "G1"),
          "end 2024-06-21" + customer("C1", "G1")}},
    };
    // The settings are rewritten for each case; the sales stay the same throughout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        schema["EndDate"] = c.end_date;
        schema["WhitelistCustomers"] = c.whitelisting;
        schema["IgnoreLocationMaterialGroupSegments"] = !c.locations;
        // Fresh empty lists for each case, because _load_segments writes a key column into the
        // frames it is given. The two are separate objects because each is bound to its own
        // non-const reference.
        Frame none = frame::make_frame(
            {{"Customer", Column(frame::DType::Text)}, {"Material Group", Column(frame::DType::Text)}});
        Frame also_none = none;
        const Frame segments =
            rc::_load_segments(schema, *engine, none, also_none, "Material Group", logger, whitelist);
        // Reads what the attempted segments of these segments would look up under the given plan.
        const auto reads = rc::segment_reads(schema, *engine, segments, "Material Group", whitelist, *c.plan);
        std::vector<std::string> found;
        // Flattens each use into "office <- segment", followed by " year: first..last" for every
        // year of returns it re-dates, so that a whole case compares as one vector.
        for (const auto& use : reads.offices) {
            found.push_back(use.office + " <- " + use.segment);
            for (const auto& [year, days] : use.returns)
                found.back() += fmt::format(" {}: {}..{}", year, days.first.str(), days.last.str());
        }
        // The earliest window end comes last, and only when some segment has a window.
        if (reads.earliest_end)
            found.push_back("end " + reads.earliest_end->day.str() + " <- " + reads.earliest_end->segment);
        EXPECT_EQ(found, c.expected);
    }
}

// The file has a byte order mark, a numeric-looking customer, an empty customer, an "NA" customer
// with an empty group, a line of blanks, a one-field line, an empty line and a quoted customer.
TEST_F(Segments, ListFilesAreTextWithBomDroppedRaggedRowsWarnedAndAMissingOneIsNamed) {
    write_file("Data/blacklist_segments.csv",
               "\xEF\xBB\xBF"
               "Customer,Material Group\n00123,G1\n,G2\nNA,\n   \nC7\n\n\"C8\",G3\n");
    // Every field stays text: "00123" keeps its zeros and "NA" stays the text NA. Only empty
    // fields become null, and the quotes around C8 are removed.
    const Frame list = rc::read_segment_list("Data/blacklist_segments.csv", logger);
    EXPECT_EQ(texts(list, "Customer"), (std::vector<std::string>{"00123", "<null>", "NA", "C7", "C8"}));
    EXPECT_EQ(texts(list, "Material Group"), (std::vector<std::string>{"G1", "G2", "<null>", "<null>", "G3"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "warning|Segment list Data/blacklist_segments.csv, line 5: a line of blanks, skipped.",
                           "warning|Segment list Data/blacklist_segments.csv, line 6: 1 fields where the header has "
                           "2; the missing ones read as empty."}));
    // A line with more fields than the header is not tolerated as a short one is; reading throws.
    write_file("Data/blacklist_segments.csv", "Customer,Material Group\nC1,G1,extra\n");
    EXPECT_THROW(rc::read_segment_list("Data/blacklist_segments.csv", logger), std::runtime_error);
    try {
        // A file that does not exist also fails, and the message names the path.
        rc::read_segment_list("Data/ignored_segments_daily.csv", logger);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Data/ignored_segments_daily.csv"), std::string::npos) << e.what();
    }
}

// The cleaning of a frequency, with every frequency's labels and the daily ones stored: only its own
// labels go (Running from EndDate on, the location Frozen label kept). Each frequency cleans a store
// that holds every label, so the rows of every other frequency are compared one by one.
TEST_F(Cleaning, LabelsPerFrequencyRunningCutAtEndDateLocationFrozenKept) {
    // Every kind of label, stored under both scopes for each frequency, plus the daily labels,
    // which no pass here may touch.
    const std::vector<std::string> kinds = {"Running", "Frozen", "Demand", "Demand_Corrected", "Test", "Test_Corrected"};
    std::vector<std::string> all;
    // Refills the store before each frequency, because every cleaning pass deletes rows. Each row
    // is identified by "label MM-DD", matching the to_char in the query below.
    const auto store_every_label = [&] {
        sqlkit::exec(*engine, "DELETE FROM transactions");
        all.clear();
        for (const char* freq : {"Weekly", "Monthly", "Quarterly", "Yearly", "Daily"})
            for (const std::string& scope : {GROUP_CUSTOMER, GROUP_LOCATION})
                for (const auto& kind : kinds)
                    for (const char* day : {"2024-06-27", "2024-06-28"}) {
                        stored_row(rc::version_label(freq, kind, scope), day, "C1", "G1");
                        all.push_back(rc::version_label(freq, kind, scope) + " " + std::string(day).substr(5));
                    }
        stored_row("historical", "2024-06-28", "C1", "G1");
        all.push_back("historical 06-28");
    };
    // Daily is not among the frequencies cleaned, so its labels and the historical row must
    // survive every pass.
    for (const rc::FrequencyConfig* f : {&rc::WEEKLY, &rc::MONTHLY, &rc::QUARTERLY, &rc::YEARLY}) {
        SCOPED_TRACE(f->name);
        store_every_label();
        const auto own = [&](const std::string& kind, const std::string& scope) {
            return rc::version_label(f->name, kind, scope);
        };
        std::vector<std::string> expected;
        // Builds the expected survivors from the rules: the frequency's own Demand,
        // Demand_Corrected, Test and Test_Corrected labels go under both scopes. Of Running, only
        // the 06-28 rows go, so 06-27 lies before EndDate and 06-28 on or after it.
        for (const auto& row : all) {
            bool gone = false;
            for (const std::string& scope : {GROUP_CUSTOMER, GROUP_LOCATION}) {
                for (const char* kind : {"Demand", "Demand_Corrected", "Test", "Test_Corrected"})
                    gone = gone || row.rfind(own(kind, scope) + " ", 0) == 0;
                gone = gone || row == own("Running", scope) + " 06-28";
            }
            // The customer Frozen label goes only where clean_frozen is set, which among these
            // four is only weekly; the location Frozen label always stays.
            gone = gone || (f->clean_frozen && row.rfind(own("Frozen", GROUP_CUSTOMER) + " ", 0) == 0);
            if (!gone) expected.push_back(row);
        }
        rc::_clean_old_versions(schema, *engine, *f, GROUP_CUSTOMER, GROUP_LOCATION, logger);
        const Frame left = sqlkit::read_frame(
            *engine, "SELECT metadata_version || ' ' || to_char(\"Date1\", 'MM-DD') AS r FROM transactions");
        const std::vector<std::string> kept = sorted(texts(left, "r"));
        expected = sorted(expected);
        // The two set differences tell rows wrongly deleted (lost) apart from rows wrongly kept
        // (stayed); each must be empty.
        std::vector<std::string> lost, stayed;
        std::set_difference(expected.begin(), expected.end(), kept.begin(), kept.end(), std::back_inserter(lost));
        std::set_difference(kept.begin(), kept.end(), expected.begin(), expected.end(), std::back_inserter(stayed));
        EXPECT_EQ(lost, std::vector<std::string>{});
        EXPECT_EQ(stayed, std::vector<std::string>{});
    }
    // The log is never cleared in this test, so these lines can come from the weekly pass, whose
    // name appears in lowercase.
    const std::string freq = "weekly";
    EXPECT_TRUE(logged("info|Started cleaning old " + freq + " data (Test and Demand versions)."));
    EXPECT_TRUE(logged("info|Started cleaning useless " + freq + " data (Running version)."));
}

// The whitelist holds W1 and 0042. Each case must end with exactly one log line, so a skip or
// failure happens before any query is logged.
TEST_F(Identity, FilterChecksSkipOrFailBeforeAnyQuery) {
    write_file("Data/customers_whitelist.csv", "Customer\nW1\n0042\n");
    struct Case {
        rc::SegmentRow row;
        // A null here makes the loop erase the key instead of setting it.
        Json whitelist_customers;  // null: the key is missing
        std::string line;
    };
    const std::string pairing =
        ": no valid pairing found — segment must have either (Customer + Material Group) or "
        "(Sales Office + Material Group), but Customer was absent from the whitelist or null "
        "and no Sales Office was present.";
    // Whitelisting drops a customer who is not on the list by exact text ("42" is not "0042"; ""
    // is not listed), leaving a filter without a customer. With no office, that filter has no
    // valid pairing. Without whitelisting, an empty customer or office text is named instead.
    const std::vector<Case> cases = {
        {{"42", "G7", std::nullopt}, true, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{"C1", std::nullopt, std::nullopt}, false, "info|Skipping segment {'Customer': 'C1'}" + pairing},
        {{std::nullopt, "G7", std::nullopt}, false, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{std::nullopt, std::nullopt, "North"},
         false,
         "info|Skipping segment {'Sales Office Desc. EN': 'North'}" + pairing},
        {{"", "G7", std::nullopt}, true, "info|Skipping segment {'Material Group': 'G7'}" + pairing},
        {{"", "G7", std::nullopt},
         false,
         "info|Skipping segment {'Customer': '', 'Material Group': 'G7'}: field 'Customer' is an empty string — cannot "
         "build a valid database query filter."},
        {{std::nullopt, "G7", ""},
         false,
         "info|Skipping segment {'Material Group': 'G7', 'Sales Office Desc. EN': ''}: field 'Sales Office Desc. EN' "
         "is an empty string — cannot build a valid database query filter."},
        {{"42", "G7", std::nullopt}, nullptr, "error|Error during segments 5 ({}) processing: "},
    };
    // The third argument to process is the segment's index; the error line numbers segments from
    // one, so index 4 prints "segments 5".
    for (const auto& c : cases) {
        log.str("");
        if (c.whitelist_customers.is_null())
            schema.erase("WhitelistCustomers");
        else
            schema["WhitelistCustomers"] = c.whitelist_customers;
        // The last case fails with an error rather than a skip. Its filter prints as {} because
        // the failure comes before the filter is built.
        EXPECT_FALSE(process(c.row, rc::WEEKLY, 4));
        ASSERT_EQ(lines().size(), 1u) << log.str();
        EXPECT_EQ(lines()[0].substr(0, c.line.size()), c.line);
    }
    // A whitelisted customer needs no WhitelistCustomers key; whitelisting compares exact text ("0042" is not "42").
    sale("2024-06-26", "W1", "G7", 5);
    schema.erase("WhitelistCustomers");
    log.str("");
    EXPECT_FALSE(process({"W1", "G7", std::nullopt}));
    EXPECT_EQ(lines()[0].rfind("info|Skipping segment {'Customer': 'W1', 'Material Group': 'G7'}: not enough", 0), 0u)
        << log.str();
    // A whitelist without its column fails every customer segment.
    write_file("Data/customers_whitelist.csv", "Client\nW1\n");
    schema["WhitelistCustomers"] = false;
    log.str("");
    EXPECT_FALSE(process(C1));
    EXPECT_EQ(lines()[0].rfind("error|Error during segments 1 ({}) processing: ", 0), 0u) << log.str();
}

TEST_F(Identity, TooShortAndUpToDateSegmentsAreSkipped) {
    // C1 has 26 Wednesday sales. Its first week is left out of the window, and the week ending
    // 2024-06-28 is the test week.
    weekly_sales("C1", "G1", 26);  // Wednesdays 2024-01-03 .. 2024-06-26
    sale("2024-06-12", "C2", "G1", 5);
    // C2's sales fall in the weeks ending 06-14 and 06-21. The first is left out, leaving one
    // training point where two are needed.
    sale("2024-06-19", "C2", "G1", 5);  // the week of 06-14 and of 06-21 ... but the first one is left out
    sale("2024-06-26", "C3", "G1", 5);  // test week only
    EXPECT_FALSE(process({"C2", "G1", std::nullopt}));
    EXPECT_FALSE(process({"C3", "G1", std::nullopt}));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C2', 'Material Group': 'G1'}: not enough historical data — "
               "training split has 1 data point(s), need at least 2 to fit a model."));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C3', 'Material Group': 'G1'}: not enough historical data — "
               "training split has 0 data point(s), need at least 2 to fit a model."));
    // The first run stores the forecast. The second finds its probe label holding the newest
    // training week and skips.
    EXPECT_TRUE(process(C1));
    EXPECT_FALSE(process(C1));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C1', 'Material Group': 'G1'}: forecast is already "
               "up-to-date — last training date 2024-06-21 matches the latest uploaded forecast, no new data "
               "since last run."));
    // The monthly run probes its plain Demand label and has its own window (January left out, June the test month).
    EXPECT_TRUE(process(C1, rc::MONTHLY));
    EXPECT_FALSE(process(C1, rc::MONTHLY));
    EXPECT_TRUE(
        logged("info|Skipping segment {'Customer': 'C1', 'Material Group': 'G1'}: forecast is already "
               "up-to-date — last training date 2024-05-31 matches the latest uploaded forecast, no new data "
               "since last run."));
    EXPECT_EQ(stored("Monthly_Demand_Customer_MaterialGroup").rows(), 4u);  // February to May
}

// Only the probe label (the smoothed history in the weekly run) holding exactly the newest training
// period makes a segment up to date; an older or newer stored date, or the plain label, does not.
TEST_F(Identity, UpToDateOnlyWhenTheProbeLabelHoldsTheNewestTrainingPeriod) {
    // Each case starts from a store with only the sales and one row under the label to probe. A
    // processed segment writes 13 Running rows; a skipped one writes none.
    weekly_sales("C1", "G1", 26);  // newest weekly training period 2024-06-21, monthly 2024-05-31
    struct Case {
        const rc::FrequencyConfig* freq;
        std::string kind, day;
        bool skipped;
    };
    // Weekly probes Demand_Corrected: the plain Demand label on the right date does not count.
    // Monthly probes Demand. A stored date one period before or after the newest training period
    // also leaves the segment to be run again.
    const std::vector<Case> cases = {
        {&rc::WEEKLY, "Demand_Corrected", "2024-06-21", true}, {&rc::WEEKLY, "Demand_Corrected", "2024-06-14", false},
        {&rc::WEEKLY, "Demand_Corrected", "2024-06-28", false}, {&rc::WEEKLY, "Demand", "2024-06-21", false},
        {&rc::MONTHLY, "Demand", "2024-05-31", true},           {&rc::MONTHLY, "Demand", "2024-06-30", false},
        {&rc::MONTHLY, "Demand", "2024-04-30", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freq->name + " " + c.kind + " " + c.day);
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        stored_row(rc::version_label(c.freq->name, c.kind, GROUP_CUSTOMER), c.day, "C1", "G1");
        EXPECT_EQ(process(C1, *c.freq), !c.skipped);
        EXPECT_EQ(count(rc::version_label(c.freq->name, "Running", GROUP_CUSTOMER)), c.skipped ? 0u : 13u);
    }
}

// Each frequency's history window: the weekly and monthly start move to the next period, the
// quarterly and yearly ones keep the first data date's period, nothing before the start (a return
// re-dated into 2020) is stored, every stored date is a period label, and the score is that of the
// first test period.
TEST_F(Uploads, HistoryWindowsAndPeriodLabelsOfEveryFrequency) {
    // 176 Wednesdays from 2021-02-17 up to 2024-06-26, with cartons counting up from 10 one per
    // week.
    weekly_sales("C1", "G1", 176, "2021-02-17");  // Wednesdays up to 2024-06-26, cartons 10, 11, ...
    // The return is re-dated back before the start of every frequency's window, so none of the
    // stored labels may hold a date in 2020.
    sale("2021-03-10", "C1", "G1", -6);             // re-dated by 88 days: to 2020-12-12
    // 2024-02-10 is a Saturday: the weekly training part ends on Friday 02-09 and the test part
    // starts with the week ending 02-16.
    schema["EndDate"] = "2024-02-10";
    struct Case {
        const rc::FrequencyConfig* freq;
        std::string first_demand, last_demand, first_test, last_test;
    };
    // Weekly and monthly start the period after the first sale: the week ending 2021-02-19 gives
    // 02-26, and February gives March. Quarterly and yearly keep the first sale's own period: Q1
    // ends 2021-03-31 and the year ends 2021-12-31. The test part runs to the last period with
    // data.
    const std::vector<Case> cases = {
        {&rc::WEEKLY, "2021-02-26", "2024-02-09", "2024-02-16", "2024-06-28"},
        {&rc::MONTHLY, "2021-03-31", "2024-01-31", "2024-02-29", "2024-06-30"},
        {&rc::QUARTERLY, "2021-03-31", "2023-12-31", "2024-03-31", "2024-06-30"},
        {&rc::YEARLY, "2021-12-31", "2023-12-31", "2024-12-31", "2024-12-31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freq->name);
        ASSERT_TRUE(process(C1, *c.freq)) << log.str();
        const auto label = [&](const char* kind) { return rc::version_label(c.freq->name, kind, GROUP_CUSTOMER); };
        const Frame demand = stored(label("Demand")), test = stored(label("Test")), running = stored(label("Running"));
        ASSERT_GT(demand.rows(), 1u);
        ASSERT_GT(test.rows(), 0u);
        EXPECT_EQ(texts(demand, "day").front(), c.first_demand);
        EXPECT_EQ(texts(demand, "day").back(), c.last_demand);
        EXPECT_EQ(texts(test, "day").front(), c.first_test);
        EXPECT_EQ(texts(test, "day").back(), c.last_test);
        // Running holds 13 forecast rows at every frequency.
        EXPECT_EQ(running.rows(), 13u);
        // Every stored date must be its own period end, so no label falls mid-period.
        for (const Frame* f : {&demand, &test, &running})
            for (const auto& day : texts(*f, "day")) {
                const Date d = Date::parse(day);
                EXPECT_EQ(frame::period_end(d, c.freq->time_agg), d) << day;
            }
        // The score compares the first test actual with the forecast of 7 and is capped at 100; an
        // actual of 13, for example, gives 100 × 6 / 20 = 30.
        const double first_actual = test.col("car").f()[0];
        const double kpi = std::min(100.0, 100 * std::abs(first_actual - 7) / (first_actual + 7 + 1e-05));
        EXPECT_NEAR(running.col("kpi_CAR").f()[0], kpi, 1e-9);
    }
}

// Without EndDate the segment's last data date is its reference end, and "today" of the frozen cadence
// is the clock's: a frozen forecast stored for 2024-06-28 is long due.
TEST_F(Uploads, WithoutEndDateTheStoreGivesTheEndAndTheClockGivesToday) {
    // The last sale is Wednesday 2024-06-26, in the week ending 2024-06-28.
    weekly_sales("C1", "G1", 26);  // up to Wednesday 2024-06-26
    schema["EndDate"] = "";
    // A frozen row stored before the run. The clock's today is long past 13 weeks after
    // 2024-06-28, so the cadence has passed.
    stored_row("Weekly_Frozen_Customer_MaterialGroup", "2024-06-28", "C1", "G1");
    ASSERT_TRUE(process(C1)) << log.str();
    // With EndDate empty, training ends at 06-21 and the test week is 06-28, the week of the last
    // sale.
    EXPECT_EQ(texts(stored("Weekly_Demand_Customer_MaterialGroup"), "day").back(), "2024-06-21");
    EXPECT_EQ(texts(stored("Weekly_Test_Customer_MaterialGroup"), "day"), (std::vector<std::string>{"2024-06-28"}));
    const Frame frozen = stored("Weekly_Frozen_Customer_MaterialGroup");
    ASSERT_EQ(frozen.rows(), 13u);  // the stored row and the 12 forecast weeks after it
    // The stored row keeps its value; only later dates are added, starting with 07-05.
    EXPECT_EQ(frozen.col("car").f()[0], 1);
    EXPECT_EQ(texts(frozen, "day")[1], "2024-07-05");
}

// Sales lines of NaN and Infinity cartons count for nothing: the segment stores the same finite rows
// as without them.
TEST_F(Uploads, NonFiniteSalesLinesAreLeftOut) {
    weekly_sales("C1", "G1", 26);
    // Three lines of NaN, Infinity and -Infinity cartons and kilograms in weeks that already have
    // sales.
    run_script(db,
               "INSERT INTO transactions (\"Date1\", \"Customer\", \"Material Group\", \"Material\", "
               "\"Sales Office Desc. EN\", \"Sales Qty (CAR)\", \"Net Sales Qty (KG)\", metadata_version) VALUES "
               "('2024-05-08', 'C1', 'G1', 'M2', 'Riyadh', 'NaN', 'NaN', 'historical'), "
               "('2024-05-15', 'C1', 'G1', 'M1', 'Riyadh', 'Infinity', 'Infinity', 'historical'), "
               "('2024-05-22', 'C1', 'G1', 'M1', 'Riyadh', '-Infinity', '-Infinity', 'historical')");
    ASSERT_TRUE(process(C1)) << log.str();
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 13u);
    // The default scripted forecast of 7 is unchanged by the non-finite lines.
    for (double car : running.col("car").f()) EXPECT_EQ(car, 7);
    const Frame demand = stored("Weekly_Demand_Customer_MaterialGroup");
    ASSERT_EQ(demand.rows(), 24u);
    // The 24 training weeks keep the finite cartons 11, 12, … as if the three lines were absent.
    for (size_t r = 0; r < demand.rows(); ++r) EXPECT_EQ(demand.col("car").f()[r], 11 + double(r));
}

// A segment that would store nothing fails, naming the cause, and stores nothing: an EndDate beyond
// the material-share window of its data (the enrichment gives no rows), or only zero quantities.
TEST_F(Uploads, ASegmentThatWouldStoreNothingFails) {
    struct Case {
        std::string customer, end_date, cause;
        double cartons;
    };
    // C1's EndDate of 2025-09-01 leaves its data outside the window of material shares, so
    // enrichment yields no rows. C2 sells zero cartons, so its forecast (the last value of y) is
    // also zero.
    const std::vector<Case> cases = {
        {"C1", "2025-09-01",
         "the enrichment of the Weekly_Running_Customer_MaterialGroup rows gave no rows: no material of the segment "
         "has carton sales",
         10},
        {"C2", "2024-06-28", "the segment has nothing to store: every carton quantity", 0},
    };
    // The forecast returns the last training value, 10 for C1 and 0 for C2.
    ScriptedAdapter::script = [](const std::vector<double>& y) { return y.back(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.customer);
        log.str("");
        Date d = Date::parse("2024-01-03");
        for (int k = 0; k < 26; ++k, d = d.add_days(7)) sale(d.str(), c.customer, "G1", c.cartons);
        schema["EndDate"] = c.end_date;
        EXPECT_FALSE(process({c.customer, "G1", std::nullopt}));
        // Only the failure line is logged, and the failure is caught by the segment rather than
        // ending the test.
        ASSERT_EQ(lines().size(), 1u) << log.str();
        const std::string failure = "error|Error during segments 1 ({'Customer': '" + c.customer +
                                    "', 'Material Group': 'G1'}) processing: " + c.cause;
        EXPECT_EQ(lines()[0].substr(0, failure.size()), failure);
        // Neither segment wrote any label, not even Running, which is written first.
        EXPECT_EQ(sqlkit::read_frame(*engine, "SELECT COUNT(*) AS n FROM transactions WHERE metadata_version <> "
                                              "'historical'")
                      .col("n")
                      .i()[0],
                  0);
    }
}

// Checks the order of writes, the success line and the contents of each weekly label for a plain
// series of 26 weeks.
TEST_F(Uploads, LabelsInOrderWithWholeHistoryAndTestParts) {
    weekly_sales("C1", "G1", 26);
    // The trigger is created before the run so that every label it writes is traced.
    record_write_order(db);
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(write_order(*engine),
              (std::vector<std::string>{
                  "Weekly_Running_Customer_MaterialGroup", "Weekly_Frozen_Customer_MaterialGroup",
                  "Weekly_Test_Customer_MaterialGroup", "Weekly_Test_Corrected_Customer_MaterialGroup",
                  "Weekly_Demand_Customer_MaterialGroup", "Weekly_Demand_Corrected_Customer_MaterialGroup"}));
    EXPECT_TRUE(logged("info|Successfully processed segment 1 out of 40: {'Customer': 'C1', 'Material Group': 'G1'}"));
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 13u);
    EXPECT_EQ(texts(running, "day").front(), "2024-06-28");
    const Frame demand = stored("Weekly_Demand_Customer_MaterialGroup");
    // The first week (cartons 10) is left out of the window, so the history starts at 2024-01-12
    // with 11.
    ASSERT_EQ(demand.rows(), 24u);  // weeks 2024-01-12 .. 2024-06-21: the first week is left out
    EXPECT_EQ(texts(demand, "day").front(), "2024-01-12");
    EXPECT_EQ(demand.col("car").f()[0], 11);
    const Frame corrected = stored("Weekly_Demand_Corrected_Customer_MaterialGroup");
    // The smoothed history keeps its first value and takes the mean of three neighbours inside the
    // series.
    EXPECT_EQ(corrected.col("car").f()[0], 11);  // ends kept
    EXPECT_EQ(corrected.col("car").f()[1], 12);  // (11 + 12 + 13) / 3
    // The test week's actual is the 26th sale, 10 + 25 = 35 cartons; a single value is not
    // smoothed.
    EXPECT_EQ(stored("Weekly_Test_Customer_MaterialGroup").col("car").f(), (std::vector<double>{35}));
    EXPECT_EQ(stored("Weekly_Test_Corrected_Customer_MaterialGroup").col("car").f(), (std::vector<double>{35}));

    // Clears the traced writes so that only the monthly run's labels are listed. Monthly uploads
    // no smoothed labels, so the two Corrected labels are missing.
    sqlkit::exec(*engine, "TRUNCATE write_log");
    ASSERT_TRUE(process(C1, rc::MONTHLY));
    EXPECT_EQ(
        write_order(*engine),
        (std::vector<std::string>{"Monthly_Running_Customer_MaterialGroup", "Monthly_Frozen_Customer_MaterialGroup",
                                  "Monthly_Test_Customer_MaterialGroup", "Monthly_Demand_Customer_MaterialGroup"}));
}

TEST_F(Uploads, AReturnMovedIntoAStoredWeekChangesItsDemandOnTheNextRun) {
    weekly_sales("C1", "G1", 26);
    ASSERT_TRUE(process(C1));
    // Looks up the stored Demand value of one week, or NaN if that week is not stored.
    const auto week_of = [&](const std::string& day) {
        const Frame f = stored("Weekly_Demand_Customer_MaterialGroup");
        for (size_t r = 0; r < f.rows(); ++r)
            if (f.col("day").text(r) == day) return f.col("car").f()[r];
        return frame::NaN;
    };
    // The week ending 04-05 holds the sale of Wednesday 04-03, the 14th week: 10 + 13 = 23.
    EXPECT_EQ(week_of("2024-04-05"), 23);
    // A return on Wednesday 2024-07-03 goes back by the shelf life of 2024 (90 days) less the lead
    // time of Riyadh (2 days): to Saturday 2024-04-06, the week ending 2024-04-12 (cartons 24).
    sale("2024-07-03", "C1", "G1", -4);
    // Sales of the new weeks, so that the next run has a new training week and does not count as
    // up to date.
    sale("2024-07-03", "C1", "G1", 30);
    sale("2024-07-10", "C1", "G1", 31);
    schema["EndDate"] = "2024-07-05";
    ASSERT_TRUE(process(C1)) << log.str();
    // The week ending 04-12 had 24 cartons; the re-dated return of 4 lowers it to 20, while its
    // neighbour keeps 23.
    EXPECT_EQ(week_of("2024-04-12"), 20);
    EXPECT_EQ(week_of("2024-04-05"), 23);
    // With EndDate 07-05, the week ending 06-28 has become a training week holding its 35 cartons.
    EXPECT_EQ(week_of("2024-06-28"), 35);
}

TEST_F(Uploads, FrozenRowsWhenNoneAndThenOnlyLaterDatesOnceTheCadenceHasPassed) {
    db::queries::FilterDict filter = {{"Customer", "C1"}, {"Material Group", "G1"}};
    const std::string label = "Weekly_Frozen_Customer_MaterialGroup";
    // Builds a forecast frame for the given dates: every upload forecast column starts out null,
    // and then cartons, customer, group and material are filled in.
    auto forecast = [](const std::vector<std::string>& days) {
        Frame f;
        std::vector<frame::Timestamp> ds;
        for (const auto& d : days) ds.push_back(frame::Timestamp::parse(d));
        f.set("Date1", Column::timestamps(ds));
        for (const auto& c : db::upload::_FORECAST_COLUMNS)
            if (c != "Date1") f.set(c, Column::constant(frame::Value{}, days.size()));
        f.set("Sales Qty (CAR)", Column::floats(std::vector<double>(days.size(), 5)));
        f.set("Customer", Column::constant(std::string("C1"), days.size()));
        f.set("Material Group", Column::constant(std::string("G1"), days.size()));
        f.set("Material", Column::constant(std::string("M1"), days.size()));
        return f;
    };
    // With nothing frozen yet, the first call stores every date it is given.
    schema["EndDate"] = "2024-01-01";  // before the forecast dates: the first freeze takes everything
    rc::_upload_frozen(forecast({"2024-03-29", "2024-04-05"}), schema, *engine, *engine, filter, "Weekly",
                       GROUP_CUSTOMER, 13, 7, "Date1");
    EXPECT_EQ(texts(stored(label), "day"), (std::vector<std::string>{"2024-03-29", "2024-04-05"}));
    const auto next = forecast({"2024-04-05", "2024-07-05", "2024-07-12"});
    // 13 weeks of 7 days after 2024-04-05 is 2024-07-05; one day earlier nothing is added.
    schema["EndDate"] = "2024-07-04";
    // The last frozen date is 04-05, and 13 periods of 7 days later is 07-05. On 07-04 that has
    // not been reached, so nothing is added.
    rc::_upload_frozen(next, schema, *engine, *engine, filter, "Weekly", GROUP_CUSTOMER, 13, 7, "Date1");
    EXPECT_EQ(count(label), 2u);
    // The one-digit month form is accepted here as well, and 07-05 reaches the cadence.
    schema["EndDate"] = "2024-7-5";
    // Marks the existing frozen rows, so the next call can show it does not rewrite them.
    sqlkit::exec(*engine, "UPDATE transactions SET \"Sales Qty (CAR)\" = 9 WHERE metadata_version = :v",
                 {{"v", label}});
    rc::_upload_frozen(next, schema, *engine, *engine, filter, "Weekly", GROUP_CUSTOMER, 13, 7, "Date1");
    const Frame after = stored(label);
    // Only the dates after the newest frozen one are added; 04-05 is not stored twice.
    EXPECT_EQ(texts(after, "day"), (std::vector<std::string>{"2024-03-29", "2024-04-05", "2024-07-05", "2024-07-12"}));
    EXPECT_EQ(after.col("car").f(), (std::vector<double>{9, 9, 5, 5}));  // frozen rows keep their values
    // The monthly cadence counts 28 days a period: 3 periods after 2024-07-31 is 2024-10-23.
    const std::string monthly = "Monthly_Frozen_Customer_MaterialGroup";
    // The first monthly call stores 07-31, since nothing is frozen under the monthly label yet.
    rc::_upload_frozen(forecast({"2024-07-31"}), schema, *engine, *engine, filter, "Monthly", GROUP_CUSTOMER, 3, 28,
                       "Date1");
    // 3 × 28 = 84 days after 07-31 is 10-23. On 10-22 the count stays at 1; on 10-23 the 08-31 row
    // is added.
    for (const auto& [end, rows] : std::vector<std::pair<std::string, size_t>>{{"2024-10-22", 1}, {"2024-10-23", 2}}) {
        schema["EndDate"] = end;
        rc::_upload_frozen(forecast({"2024-07-31", "2024-08-31"}), schema, *engine, *engine, filter, "Monthly",
                           GROUP_CUSTOMER, 3, 28, "Date1");
        EXPECT_EQ(count(monthly), rows) << end;
    }
}

// One label refused once (the test actuals, or the smoothed history after the plain one): the segment
// fails keeping the labels written before it, the next segment goes on, and the next run completes
// the failed segment instead of taking it for up to date.
TEST_F(Uploads, AFailurePartWayKeepsTheEarlierLabelsAndTheNextRunCompletesTheSegment) {
    weekly_sales("C1", "G1", 26);
    weekly_sales("C2", "G1", 26);
    struct Case {
        const rc::FrequencyConfig* freq;
        const char* refused;
    };
    // The labels a segment writes, in order; the training part (the up-to-date mark) goes up last.
    const auto written = [](const rc::FrequencyConfig& f) {
        // Monthly writes no Corrected labels because upload_smoothed is off.
        return f.upload_smoothed ? std::vector<std::string>{"Running", "Frozen", "Test", "Test_Corrected", "Demand",
                                                            "Demand_Corrected"}
                                 : std::vector<std::string>{"Running", "Frozen", "Test", "Demand"};
    };
    for (const Case& c : {Case{&rc::WEEKLY, "Test"}, Case{&rc::WEEKLY, "Demand_Corrected"}, Case{&rc::MONTHLY, "Test"}}) {
        const rc::FrequencyConfig& f = *c.freq;
        SCOPED_TRACE(f.name + " " + c.refused);
        // Each case starts with only the sales in the store and a fresh log.
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        log.str("");
        const auto label = [&](const std::string& kind) { return rc::version_label(f.name, kind, GROUP_CUSTOMER); };
        // The trigger rejects only C1's rows under the refused label, so C2 runs through the same
        // code untouched. Its function is dropped at the end of the case so the next case can
        // create it again.
        run_script(db,
                   "CREATE FUNCTION refuse_once() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "IF NEW.\"Customer\" = 'C1' THEN RAISE EXCEPTION 'rows refused'; END IF; RETURN NEW; END $$;"
                   "CREATE TRIGGER refuse_once BEFORE INSERT ON transactions FOR EACH ROW "
                   "WHEN (NEW.metadata_version = '" +
                       label(c.refused) + "') EXECUTE FUNCTION refuse_once();");
        // C1 runs as index 2, so its error line says "segments 3".
        EXPECT_FALSE(process(C1, f, 2));
        EXPECT_TRUE(process({"C2", "G1", std::nullopt}, f, 3));
        const auto all = lines();
        const auto failure =
            std::find_if(all.begin(), all.end(), [](const auto& l) { return l.rfind("error|", 0) == 0; });
        ASSERT_NE(failure, all.end());
        EXPECT_EQ(failure->rfind(
                      "error|Error during segments 3 ({'Customer': 'C1', 'Material Group': 'G1'}) processing: ", 0),
                  0u);
        EXPECT_NE(failure->find("rows refused"), std::string::npos);
        // C2 has every label. C1 has the labels written before the refused one, because the labels
        // already written are not rolled back.
        std::vector<std::string> expected;
        for (const auto& kind : written(f)) expected.push_back(label(kind) + " C2");
        for (const auto& kind : written(f)) {
            if (kind == c.refused) break;
            expected.push_back(label(kind) + " C1");
        }
        const Frame per_label = sqlkit::read_frame(
            *engine,
            "SELECT metadata_version || ' ' || \"Customer\" AS r FROM transactions WHERE metadata_version <> "
            "'historical' GROUP BY 1");
        EXPECT_EQ(sorted(texts(per_label, "r")), sorted(expected));

        // Without its up-to-date mark the failed segment is forecast again and completed by the next run.
        run_script(db, "DROP TRIGGER refuse_once ON transactions; DROP FUNCTION refuse_once();");
        // The training part, which is the probe, was never written for C1, so the segment is
        // forecast again rather than skipped as up to date.
        EXPECT_TRUE(process(C1, f, 2)) << log.str();
        const Frame c1 = sqlkit::read_frame(
            *engine, "SELECT COUNT(*) AS n FROM transactions WHERE metadata_version = :v AND \"Customer\" = 'C1'",
            {{"v", label(c.refused)}});
        EXPECT_GT(c1.col("n").i()[0], 0);
    }
}

// Each week C1 sells 30 cartons of M1 and 10 of M2, so the shares are 0.75 and 0.25.
TEST_F(Uploads, MaterialGroupRowsAreSpreadOverTheirMaterials) {
    Date d = Date::parse("2024-01-03");
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) {
        sale(d.str(), "C1", "G1", 30, -1, "M1");
        sale(d.str(), "C1", "G1", 10, -1, "M2");
    }
    ASSERT_TRUE(process(C1));
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    // The 13 forecast weeks are each split over two materials: 26 rows.
    ASSERT_EQ(running.rows(), 26u);
    EXPECT_EQ(texts(running, "material")[0], "M1");
    // The group forecast of 7 cartons split by share gives 5.25 for M1 and 1.75 for M2.
    EXPECT_DOUBLE_EQ(running.col("car").f()[0], 7 * 0.75);
    EXPECT_DOUBLE_EQ(running.col("car").f()[1], 7 * 0.25);
    const Frame demand = stored("Weekly_Demand_Customer_MaterialGroup");
    // 24 weeks × 2 materials, with each week's rows summing to the group's 30 + 10 = 40.
    EXPECT_EQ(demand.rows(), 48u);
    EXPECT_DOUBLE_EQ(demand.col("car").f()[0] + demand.col("car").f()[1], 40);
}

TEST_F(Forecasting, KilogramsOwnModelOrCartonValuesAndTheScoreOfTheFirstOverlap) {
    // 25 weeks of sales, then a test week of 100 cartons and 300 kilograms.
    weekly_sales("C1", "G1", 25);
    sale("2024-06-26", "C1", "G1", 100, 300);  // the test week: 100 cartons, 300 kg
    // kilogram histories start at twice the cartons
    ScriptedAdapter::script = [](const std::vector<double>& y) { return y.front() > 15 ? 250.0 : 80.0; };
    // With ForecastKG off, the model is called once, on cartons (80), and the kilogram columns
    // carry the carton values.
    ASSERT_TRUE(process(C1));
    Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(running.rows(), 13u);
    // Test actual 100 against forecast 80: 100 × 20 / (100 + 80 + 1e-05).
    const double kpi = 100 * 20 / (180 + 1e-05);
    for (size_t r = 0; r < running.rows(); ++r) {
        EXPECT_EQ(running.col("car").f()[r], 80);
        EXPECT_EQ(running.col("kg").f()[r], 80);
        EXPECT_NEAR(running.col("kpi_CAR").f()[r], kpi, 1e-9);
        EXPECT_NEAR(running.col("kpi_KG").f()[r], kpi, 1e-9);
    }
    EXPECT_EQ(texts(stored("Weekly_Test_Customer_MaterialGroup"), "kg"), (std::vector<std::string>{"100"}));
    EXPECT_EQ(ScriptedAdapter::calls.size(), 1u);

    schema["ForecastKG"] = true;
    schema["EndDate"] = "2024-07-05";  // a new week of training: not up to date
    sale("2024-07-03", "C1", "G1", 100, 300);
    // With ForecastKG on, the model is called a second and third time, once for cartons and once
    // for kilograms.
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(ScriptedAdapter::calls.size(), 3u);
    running = stored("Weekly_Running_Customer_MaterialGroup");
    ASSERT_EQ(texts(running, "day")[1], "2024-07-05");
    EXPECT_EQ(running.col("car").f()[1], 80);
    EXPECT_EQ(running.col("kg").f()[1], 250);
    EXPECT_NEAR(running.col("kpi_CAR").f()[1], kpi, 1e-9);
    // Kilograms: actual 300 against forecast 250 gives 100 × 50 / (300 + 250 + 1e-05).
    EXPECT_NEAR(running.col("kpi_KG").f()[1], 100 * 50 / (550 + 1e-05), 1e-9);
    EXPECT_EQ(texts(stored("Weekly_Test_Customer_MaterialGroup"), "kg"), (std::vector<std::string>{"100", "300"}));
}

TEST_F(Forecasting, PriceCovariateFailureWarnsAndTheForecastGoesOnWithoutPrice) {
    Date d = Date::parse("2024-01-03");
    // Prices run 2.5, 3.5, … alongside cartons 10, 11, … in the same weeks.
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) sale(d.str(), "C1", "G1", 10 + k, -1, "M1", "Riyadh", 2.5 + k);
    // The relative transform fails here, so the forecast goes on without a price series.
    schema["PriceCovariate"] = {{"Enabled", true}, {"Transform", "relative"}, {"RelativeWindow", 2}};
    ASSERT_TRUE(process(C1));
    ASSERT_EQ(ScriptedAdapter::calls.size(), 1u);
    EXPECT_FALSE(ScriptedAdapter::calls[0].price.has_value());
    const auto all = lines();
    ASSERT_GE(all.size(), 1u);
    EXPECT_EQ(all[0].rfind("warning|Price covariate fetch failed for {'Customer': 'C1', 'Material Group': 'G1'}: ", 0),
              0u);
    // The warning ends with this fixed tail after the error text.
    EXPECT_EQ(all[0].substr(all[0].size() - std::string(" — continuing without price.").size()),
              " — continuing without price.");

    schema["PriceCovariate"]["Transform"] = "log";
    schema["EndDate"] = "2024-07-05";
    sale("2024-07-03", "C1", "G1", 5, -1, "M1", "Riyadh", 3);
    ASSERT_TRUE(process(C1));
    ASSERT_EQ(ScriptedAdapter::calls.size(), 2u);
    ASSERT_TRUE(ScriptedAdapter::calls[1].price.has_value());
    EXPECT_EQ(ScriptedAdapter::calls[1].price->size(), ScriptedAdapter::calls[1].y.size());
    // The first training week is the second week of sales (the first is left out), whose price is
    // 3.5, so the log transform gives log 3.5.
    EXPECT_NEAR(ScriptedAdapter::calls[1].price->front(), std::log(3.5), 1e-12);
}

TEST_F(Forecasting, ParametersReadAndStoredOnlyWhenTheModelTakesThemAndNoneAreStored) {
    weekly_sales("C1", "G1", 26);
    // The key is built in model_parameter_key's form: the filter entries, then the period code,
    // then the quantity.
    const std::string key = "Customer=C1 Material Group=G1 W-Fri CAR";
    const auto stored_params = [&] {
        return sqlkit::read_frame(*engine, "SELECT key, parameters::text AS p FROM model_parameters ORDER BY key");
    };
    // The default scripted model takes no parameters: none are read, none are stored, and the
    // model receives null.
    ASSERT_TRUE(process(C1));
    EXPECT_EQ(stored_params().rows(), 0u);
    EXPECT_TRUE(ScriptedAdapter::calls[0].params.is_null());

    schema["ForecastModel"] = "scripted_params";
    schema["ForecastKG"] = true;
    schema["EndDate"] = "2024-07-05";
    sale("2024-07-03", "C1", "G1", 30);
    ASSERT_TRUE(process(C1));
    Frame params = stored_params();
    // One key per quantity, carton and kilogram, ordered by key text.
    EXPECT_EQ(texts(params, "key"), (std::vector<std::string>{key, "Customer=C1 Material Group=G1 W-Fri KG"}));
    // The stored values come from the second run's two calls, numbered from one: calls 2 and 3.
    EXPECT_EQ(texts(params, "p"), (std::vector<std::string>{"{\"calls\": 2}", "{\"calls\": 3}"}));

    schema["EndDate"] = "2024-07-12";
    sale("2024-07-10", "C1", "G1", 30);
    ASSERT_TRUE(process(C1));
    // The third run's two calls receive the values stored by the second run, per quantity.
    EXPECT_EQ(ScriptedAdapter::calls[3].params, (Json{{"calls", 2}}));
    EXPECT_EQ(ScriptedAdapter::calls[4].params, (Json{{"calls", 3}}));
    EXPECT_EQ(texts(stored_params(), "p"), (std::vector<std::string>{"{\"calls\": 2}", "{\"calls\": 3}"}));
}

TEST_F(Forecasting, AFailedParameterWriteFailsTheSegmentBeforeAnyUpload) {
    weekly_sales("C1", "G1", 26);
    schema["ForecastModel"] = "scripted_params";
    // With the parameter table dropped, storing the parameters fails.
    sqlkit::exec(*engine, "DROP TABLE model_parameters");
    // The failure is also printed to standard output, which is captured here to check it.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(process(C1));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error during upload: "), std::string::npos) << printed;
    ASSERT_EQ(lines().size(), 1u) << log.str();
    EXPECT_EQ(
        lines()[0].rfind("error|Error during segments 1 ({'Customer': 'C1', 'Material Group': 'G1'}) processing: ", 0),
        0u);
    // The failure comes before any upload: not even Running, the first label, holds rows.
    EXPECT_EQ(count("Weekly_Running_Customer_MaterialGroup"), 0u);
}

// A model forecast below zero, as a series with net returns gives, is clipped at zero for each
// quantity: kilograms below zero are stored as 0, and weeks of cartons below zero store no row.
TEST_F(Forecasting, ModelForecastsBelowZeroAreClippedAtZero) {
    weekly_sales("C1", "G1", 26);
    schema["ForecastKG"] = true;
    struct Case {
        double car, kg;
        size_t rows;
    };
    // In the first case, cartons of 80 are stored with kilograms of -30 clipped to 0. In the
    // second, cartons of -30 store no row at all, even though the kilograms are 50.
    for (const Case& c : {Case{80, -30, 13}, Case{-30, 50, 0}}) {
        SCOPED_TRACE(c.car);
        // Clears the previous case's uploads, so the segment is not up to date and the rows
        // counted are this case's own.
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        // kilogram histories start at twice the cartons
        ScriptedAdapter::script = [&](const std::vector<double>& y) { return y.front() > 15 ? c.kg : c.car; };
        ASSERT_TRUE(process(C1));
        const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
        ASSERT_EQ(running.rows(), c.rows);
        for (size_t r = 0; r < running.rows(); ++r) {
            EXPECT_EQ(running.col("car").f()[r], c.car);
            EXPECT_EQ(running.col("kg").f()[r], 0);
        }
    }
}

// Sales of 20 cartons in three weeks of four, the last training week with sales or without: the
// weekly run hands the model the training part unsmoothed either way, and both models forecast the
// demand rate, not the empty last week.
TEST_F(Forecasting, ATrainingPartWithEmptyWeeksIsForecastUnsmoothedAndNotFromItsEmptyLastWeek) {
    // Sales of 20 in every week except every fourth, starting with the third. In the second pass,
    // the last training week (2024-06-19, k = 24) is emptied too, which makes the training part
    // end in a zero.
    for (const bool last_week_empty : {false, true}) {
        SCOPED_TRACE(last_week_empty);
        sqlkit::exec(*engine, "DELETE FROM transactions");
        ScriptedAdapter::calls.clear();
        Date d = Date::parse("2024-01-03");
        for (int k = 0; k < 26; ++k, d = d.add_days(7))
            if (k % 4 != 2 && !(last_week_empty && k == 24)) sale(d.str(), "C1", "G1", 20);
        ASSERT_TRUE(process(C1));
        // Reads the weekly history from 2024-01-06, the Saturday that starts the window after the
        // first week of sales.
        const Frame history = forecast::demand::get_historical_demand(
            schema, *engine, {{"Customer", "C1"}, {"Material Group", "G1"}}, frame::Timestamp::parse("2024-01-06"),
            std::nullopt, "Sales Qty (CAR)", "W-Fri");
        std::vector<double> train = history.col("y").to_doubles();
        train.pop_back();  // the test week
        ASSERT_EQ(train.back() == 0, last_week_empty);
        ASSERT_EQ(ScriptedAdapter::calls.size(), 1u);
        // Here the model receives the training part exactly as read, zero weeks included; the
        // alternating series of the next test is handed over smoothed.
        EXPECT_EQ(ScriptedAdapter::calls[0].y, train);
    }

    for (const std::string model : {"chronos", "prophet"}) {
        SCOPED_TRACE(model);
        sqlkit::exec(*engine, "DELETE FROM transactions WHERE metadata_version <> 'historical'");
        schema["ForecastModel"] = model;
        ASSERT_TRUE(process(C1));
        const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
        ASSERT_EQ(running.rows(), 13u);
        // Both models forecast about the demand rate of 20 × 3 / 4 = 15, not the zero of an empty
        // last week.
        for (double car : running.col("car").f()) EXPECT_NEAR(car, 15, 5);
    }
}

TEST_F(Forecasting, PostProcessingSeesTheUnsmoothedHistoryWhileTheModelTrainsOnTheSmoothedOne) {
    Date d = Date::parse("2024-01-03");
    // Cartons alternate 10 and 40; the model always returns 1000, far above either.
    for (int k = 0; k < 26; ++k, d = d.add_days(7)) sale(d.str(), "C1", "G1", k % 2 ? 40 : 10);
    ScriptedAdapter::script = [](const std::vector<double>&) { return 1000.0; };
    // Caps forecasts by z-score at threshold 1.0 over the last 52 points.
    const postprocess::Config cfg{"zscore_cap", 1.0, 52};
    ASSERT_TRUE(process(C1, rc::WEEKLY, 0, cfg));
    const Frame history = forecast::demand::get_historical_demand(
        schema, *engine, {{"Customer", "C1"}, {"Material Group", "G1"}}, frame::Timestamp::parse("2024-01-06"),
        std::nullopt, "Sales Qty (CAR)", "W-Fri");
    std::vector<double> train = history.col("y").to_doubles();
    train.pop_back();  // the test week
    // The model trains on the smoothed training part.
    EXPECT_EQ(ScriptedAdapter::calls[0].y, rc::_smooth(Column::floats(train)).f());
    const double capped = postprocess::apply_to_series(train, {1000.0}, cfg)[0];
    ASSERT_LT(capped, 1000);
    // Capping against the unsmoothed history gives a value below 1000, and a different one than
    // capping against the smoothed series would.
    EXPECT_NE(capped, postprocess::apply_to_series(ScriptedAdapter::calls[0].y, {1000.0}, cfg)[0]);
    const Frame running = stored("Weekly_Running_Customer_MaterialGroup");
    // Every stored forecast is the value capped against the unsmoothed history.
    for (double car : running.col("car").f()) EXPECT_DOUBLE_EQ(car, capped);
}

TEST_F(Driver, AMissingWhitelistStopsTheRunBeforeTheCleaning) {
    // Four labelled rows that a weekly cleaning would delete.
    for (const char* label : {"Weekly_Demand_Customer_MaterialGroup", "Weekly_Test_Location_MaterialGroup",
                              "Weekly_Frozen_Customer_MaterialGroup", "Weekly_Running_Customer_MaterialGroup"})
        stored_row(label, "2024-07-05", "C1", "G1");
    schema["clear_old_run"] = true;
    write_config();
    std::filesystem::remove(root / "Data/customers_whitelist.csv");
    try {
        rc::run_standard_pipeline(rc::WEEKLY);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Data/customers_whitelist.csv"), std::string::npos) << e.what();
    }
    // All four rows remain: the missing whitelist stopped the run before the cleaning began.
    EXPECT_EQ(sqlkit::read_frame(*engine, "SELECT COUNT(*) AS n FROM transactions").col("n").i()[0], 4);
}

TEST_F(Driver, RunLogsItsStartEverySegmentsProgressAndItsEnd) {
    // C1 has 26 weeks; C2 has only a test-week sale; C9's old Demand row is meant to be cleaned
    // away.
    weekly_sales("C1", "G1", 26);
    sale("2024-06-26", "C2", "G1", 3);
    stored_row("Weekly_Demand_Customer_MaterialGroup", "2023-01-06", "C9", "G1");
    // One ignored pair, reported as "ignoring 1 ignored segments".
    write_file("Data/ignored_segments_weekly.csv", "Customer,Material Group\nC7,G1\n");
    schema["clear_old_run"] = true;
    write_config();
    // Attaches the test's sink to the logger named after the weekly program, so that the run's own
    // lines land in the captured log.
    const auto program_logger = config::log_config::get_logger("hebdorun");
    program_logger->sinks().push_back(logger->sinks().front());
    rc::run_standard_pipeline(rc::WEEKLY);
    program_logger->sinks().pop_back();
    std::vector<std::string> own;
    // Drops the timing lines and cuts each progress line before "Avg:", leaving only text that
    // stays the same from run to run.
    for (const auto& line : lines())
        if (line.find("Started ") == std::string::npos && line.find("Finished cleaning") == std::string::npos &&
            line.find("Finished getting") == std::string::npos && line.find("Finished checking") == std::string::npos)
            own.push_back(line.substr(0, std::min(line.size(), line.find("Avg:"))));
    // Three segments: C1, C2 (skipped for lack of history) and the Riyadh location segment for G1,
    // each followed by a progress line.
    EXPECT_EQ(own, (std::vector<std::string>{
                       "info|Starting the weekly pipeline.", "info|Using forecast model: scripted",
                       "info|Postprocessing disabled.",
                       "info|Segment granularity: Material Group — forecast will be distributed to individual "
                       "materials via historical proportions.",
                       "info|Checked what the segments will read: 3 segments attempted, 2 with a history window; 2 "
                       "reads look up the lead times of 1 sales offices; 0 days of returns re-dated (counted per "
                       "quantity), in 0 years",
                       "info|Start processing 3 segments for weekly forecast and ignoring 1 ignored segments",
                       "info|Successfully processed segment 1 out of 3: {'Customer': 'C1', 'Material Group': 'G1'}",
                       "info|Progress: 1/3 | ",
                       "info|Skipping segment {'Customer': 'C2', 'Material Group': 'G1'}: not enough historical data "
                       "— training split has 0 data point(s), need at least 2 to fit a model.",
                       "info|Progress: 2/3 | ",
                       "info|Successfully processed segment 3 out of 3: {'Material Group': 'G1', 'Sales Office Desc. "
                       "EN': 'Riyadh'}",
                       "info|Progress: 3/3 | ", "info|Finished the weekly pipeline"}));
    const std::string last_progress = lines()[lines().size() - 2];
    // The last progress line ends with an estimate of nothing left.
    EXPECT_EQ(last_progress.substr(last_progress.size() - 12), "ETA: 0.0 min");
    EXPECT_EQ(count("Weekly_Running_Location_MaterialGroup"), 13u);
    // The cleaning removed C9's 2023 row, so the Demand label now starts at C1's first stored
    // week.
    EXPECT_EQ(texts(stored("Weekly_Demand_Customer_MaterialGroup"), "day").front(), "2024-01-12");  // cleaned first
}

// A run ends with an error naming the first failure only when every segment that it attempted failed;
// segments skipped are not attempted.
TEST_F(Driver, ARunWhoseEveryAttemptedSegmentFailedEndsWithTheFirstError) {
    struct Case {
        const char* what;
        bool c1;             // sells for 26 weeks
        int c2_weeks;        // C2 sells for so many weeks, or once (0: too little history)
        int failing_calls;   // the first forecasts that fail
        std::string error;   // the run's, or none
    };
    // Skipped segments do not count as attempted: with C2 skipped, two failures are every attempt.
    // A run with nothing attempted ends without an error.
    const std::vector<Case> cases = {
        {"every forecast fails", true, 26, 3,
         "every segment that the run attempted failed (3 of them); the first error: scripted failure 1"},
        {"two of three fail", true, 26, 2, ""},
        {"C2 skipped, C1 and the office failed", true, 0, 2,
         "every segment that the run attempted failed (2 of them); the first error: scripted failure 1"},
        {"none attempted", false, 0, 0, ""},
    };
    write_config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sqlkit::exec(*engine, "DELETE FROM transactions");
        if (c.c1) weekly_sales("C1", "G1", 26);
        if (c.c2_weeks > 0)
            weekly_sales("C2", "G1", c.c2_weeks);
        else
            sale("2024-06-26", "C2", "G1", 3);
        // Counts forecast calls within the case; the first failing_calls calls throw, naming their
        // number.
        int calls = 0;
        ScriptedAdapter::script = [&](const std::vector<double>&) {
            if (++calls <= c.failing_calls) throw std::runtime_error(fmt::format("scripted failure {}", calls));
            return 7.0;
        };
        std::string error;
        try {
            rc::run_standard_pipeline(rc::WEEKLY);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
    // The lambda captures the loop's locals by reference, so it is cleared before they go out of
    // scope.
    ScriptedAdapter::script = nullptr;
}

TEST_F(Driver, EmptyMonthlyRunAtMaterialLevelWithPostProcessing) {
    // Segments at the Material level, with postprocessing switched on.
    schema["SegmentColumn"] = "Material";
    schema["Postprocess"] = {{"Enabled", true}, {"Method", "zscore_cap"}, {"ZThreshold", 3}, {"WindowRecent", 52}};
    write_config();
    // Both list files carry the Material header, so neither warns about a missing segment column.
    write_file("Data/ignored_segments_monthly.csv", "Customer,Material\n");
    write_file("Data/blacklist_segments.csv", "Customer,Material\n");
    const auto program_logger = config::log_config::get_logger("mensalrun");
    program_logger->sinks().push_back(logger->sinks().front());
    rc::run_standard_pipeline(rc::MONTHLY);
    program_logger->sinks().pop_back();
    std::vector<std::string> own;
    for (const auto& line : lines())
        if (line.find("Started ") == std::string::npos && line.find("Finished getting") == std::string::npos &&
            line.find("Finished checking") == std::string::npos)
            own.push_back(line);
    // An empty store still logs the settings and zero counts, and prints the threshold given as 3
    // in the form 3.0.
    EXPECT_EQ(own, (std::vector<std::string>{
                       "info|Starting the monthly pipeline.", "info|Using forecast model: scripted",
                       "info|Postprocessing enabled — method=zscore_cap, z_threshold=3.0, window=52",
                       "info|Segment granularity: individual Material — forecasts are at Material level, material "
                       "distribution cross-merge is skipped.",
                       "info|Checked what the segments will read: 0 segments attempted, 0 with a history window; 0 "
                       "reads look up the lead times of 0 sales offices; 0 days of returns re-dated (counted per "
                       "quantity), in 0 years",
                       "info|Start processing 0 segments for monthly forecast and ignoring 0 ignored segments",
                       "info|Finished the monthly pipeline"}));
}

}  // namespace
}  // namespace runtest
