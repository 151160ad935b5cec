// The synthetic ERP database: the awkward lines it must hold, no entry after its clock, and its
// refusal to empty a database that holds tables of someone else.
#include <ctime>

#include <gtest/gtest.h>

#include "support/pgtest.hpp"
#include "tools/erpsim/erpsim.hpp"

namespace {

// Each test gets its own fresh database, and count() runs any SQL on a new connection and returns
// the first column of the first result row, so statements that return nothing are followed by
// SELECT 1.
class Erpsim : public ::testing::Test {
  protected:
    void SetUp() override { db = pgtest::fresh_database("erpsim"); }
    long count(const std::string& sql) {
        pqxx::connection c(sqlkit::conninfo(db));
        pqxx::nontransaction q(c);
        return q.exec(sql)[0][0].as<long>();
    }
    erpsim::Totals generate(bool force = false) {
        erpsim::Scale s;
        // A small scale keeps generation quick: a quarter year of sales for 120 customers and 40
        // materials in 5 groups, across 3 sales offices.
        s.customers = 120, s.materials = 40, s.material_groups = 5, s.sales_offices = 3, s.years = 0.25;
        pqxx::connection c(sqlkit::conninfo(db));
        return erpsim::generate(c, s, force);  // last day: today
    }
    sqlkit::ConnSettings db;
};

TEST_F(Erpsim, HoldsTheLinesThatBrokeSynchronisationsAndNothingEnteredLater) {
    generate();
    // Each case below counts only lines that pass these filters, so an awkward line that the
    // filters would drop does not satisfy it.
    const std::string qualifying =
        " FROM \"SD1\".copa c JOIN \"MD_BP\".customer_general_kna1 k ON k.kunnr = c.kndnr"
        " WHERE k.ktokd = 'Y001' AND c.vrgar = 'F' AND c.vvcar <> 0 AND c.matkl <> 'Y999'";
    struct Case {
        const char* what;
        std::string sql;
    };
    const std::vector<Case> cases{
        {"identical lines",
         "SELECT COUNT(*) FROM (SELECT 1" + qualifying +
             " GROUP BY c.budat, c.kndnr, c.artnr, c.fkart, c.vvcar, c.vvs01 HAVING COUNT(*) > 1) d"},
        {"empty value fields", "SELECT COUNT(*)" + qualifying + " AND c.vvs05 IS NULL"},
        {"materials without a master row",
         "SELECT COUNT(*)" + qualifying +
             " AND NOT EXISTS (SELECT 1 FROM \"MD_General\".material_basic_mara m WHERE m.matnr = c.artnr)"},
        {"non-ASCII customer names", "SELECT COUNT(*) FROM \"MD_BP\".customer_general_kna1 WHERE name1 !~ '^[ -~]*$'"},
        {"long customer names", "SELECT COUNT(*) FROM \"MD_BP\".customer_general_kna1 WHERE length(name1) > 200"},
    };
    for (const Case& c : cases) EXPECT_GT(count(c.sql), 0) << c.what;
    // cpudt + cputm is each line's date plus time, and no line may be later than the database's
    // local time at the moment of checking.
    EXPECT_EQ(count("SELECT COUNT(*) FROM \"SD1\".copa WHERE cpudt + cputm > localtimestamp"), 0);
}

TEST_F(Erpsim, RefusesADatabaseWithTablesItDidNotCreateUnlessForced) {
    count("CREATE TABLE public.orders (id int); SELECT 1");
    try {
        generate();
        ADD_FAILURE() << "generated into a database with a table of someone else";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("public.orders"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("--force"), std::string::npos) << e.what();
    }
    // The refusal comes before anything is written, so no table exists in SD1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'SD1'"), 0);
    generate(true);
    // This count succeeds only while public.orders still exists, and the table must still be
    // empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM public.orders"), 0) << "forced: the other table stays";

    // With the other table dropped, only erpsim's own tables from the forced run remain, and an
    // unforced run must accept them.
    count("DROP TABLE public.orders; SELECT 1");
    EXPECT_NO_THROW(generate()) << "its own tables of an earlier run are no obstacle";
}

}  // namespace
