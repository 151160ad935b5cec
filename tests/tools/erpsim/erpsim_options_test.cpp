// erpsim's command line: a value it cannot read or would have to clamp is refused, naming the option,
// the value and the accepted range, with status 2 and before any database is reached, as are an empty
// database name, an option given twice and --help beside other arguments; the bounds themselves are
// accepted.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/pgtest.hpp"
#include "support/runroot.hpp"

namespace {

namespace fs = std::filesystem;

runroot::Outcome erpsim(const std::string& args, const std::string& environment = "") {
    return runroot::run_command(fs::temp_directory_path(), environment + " '" + std::string(ERPSIM) + "' " + args);
}

// One word of a shell command line, whatever it holds.
std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

class ErpsimOptions : public ::testing::Test {
  protected:
    // A database name with a blank and a quote: --dbname is one value of the connection string.
    void SetUp() override { db = pgtest::fresh_database("erpsim options's"); }
    long tables() const {
        pqxx::connection c(sqlkit::conninfo(db));
        return pqxx::nontransaction(c)
            .exec(
                "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema NOT IN "
                "('pg_catalog', 'information_schema')")[0][0]
            .as<long>();
    }
    sqlkit::ConnSettings db;
};

TEST_F(ErpsimOptions, RefusesWhatItCannotReadOrWouldClampBeforeConnecting) {
    struct Case {
        std::string args;
        std::vector<std::string> named;  // all in the message's first line
    };
    const std::vector<Case> cases{
        {"--customers abc", {"--customers", "'abc'", "from 1 to 6000000"}},
        {"--customers 12x", {"--customers", "'12x'"}},
        {"--customers 0", {"--customers", "0 is out of range", "from 1 to 6000000"}},
        {"--customers 6000001", {"--customers", "6000001", "from 1 to 6000000"}},
        {"--customers 99999999999", {"--customers", "99999999999", "out of range"}},
        {"--materials 1", {"--materials", "1 is out of range", "from 2 to 999998"}},
        {"--groups 0", {"--groups", "0 is out of range", "from 1"}},
        {"--offices 0", {"--offices", "from 1 to 10"}},
        {"--offices 11", {"--offices", "11 is out of range", "from 1 to 10"}},
        {"--seed -1", {"--seed", "'-1'"}},
        {"--seed 9223372036854775808", {"--seed", "out of range", "from 0 to 9223372036854775807"}},
        {"--years abc", {"--years", "'abc'"}},
        {"--years nan", {"--years", "nan"}},
        {"--years 0", {"--years", "0 years", "from 0.0014"}},
        {"--years 2024 --last-day 2024-03-31", {"--years", "2024 years", "2024-03-31", "to 2023.0430"}},
        {"--last-day 2024-02-30", {"--last-day", "2024-02-30"}},
        {"--last-day 2024-03-31x", {"--last-day", "2024-03-31x"}},
        {"--last-day 0001-03-01", {"--last-day", "0001-03-01", "0001-03-02"}},
        {"--customers", {"--customers needs a value"}},
        {"--dbname ''", {"--dbname", "database name is empty"}},
        {"--seed 1 --customers 5 --seed 2", {"--seed is given twice"}},
        {"--customers 5 --help", {"--help takes no other arguments", "'--customers' '5' '--help'"}},
    };
    // The database comes from the environment, so that a case may give --dbname itself. Its sessions
    // are read-only: an erpsim that goes on where it should refuse fails at its first write instead of
    // generating data, possibly at the largest scale.
    const std::string environment =
        "PGDATABASE=" + shell_word(db.database) + " PGOPTIONS='-c default_transaction_read_only=on'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const runroot::Outcome o = erpsim(c.args, environment);
        ASSERT_EQ(o.status, 2) << o.err;
        EXPECT_EQ(o.out, "");
        const std::string first_line = o.err.substr(0, o.err.find('\n'));
        for (const std::string& part : c.named)
            EXPECT_NE(first_line.find(part), std::string::npos) << part << "\n" << o.err;
        EXPECT_NE(o.err.find("usage: erpsim"), std::string::npos) << o.err;
    }
    EXPECT_EQ(tables(), 0);
}

TEST_F(ErpsimOptions, AcceptsTheBounds) {
    const runroot::Outcome o = erpsim("--dbname " + shell_word(db.database) +
                                      " --customers 1 --materials 2 --groups 1 --offices 10 --years 0.0014 "
                                      "--last-day 2024-02-29 --seed 9223372036854775807");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("2024-02-29 to 2024-02-29"), std::string::npos) << o.out;
    pqxx::connection c(sqlkit::conninfo(db));
    pqxx::nontransaction q(c);
    EXPECT_EQ(q.exec("SELECT COUNT(*) FROM erpsim.office_lead_times")[0][0].as<int>(), 10);
    EXPECT_EQ(q.exec("SELECT COUNT(*) FROM \"MD_BP\".customer_general_kna1 WHERE ktokd = 'Y001'")[0][0].as<int>(), 1);
}

}  // namespace
