// The source query over a hand-made ERP database: which lines qualify and what the computed columns give.
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "pipelines/salesquery.hpp"
#include "syncfixture.hpp"

namespace {

namespace sq = pipelines::salesquery;

// One copa line to insert, together with what the query should give for it. The defaults make a
// qualifying line: customer C1, material M_KG, group F01, billing YF1, record type F, on
// 2024-05-07.
struct Line {
    std::string tag;  // stored in Payer_Name to find the line again
    std::string kndnr = "C1", artnr = "M_KG";
    std::optional<std::string> matkl = "F01", fkart = "YF1", vrgar = "F";
    std::string budat = "2024-05-07";
    // Inputs: cartons goes into all four carton columns (vvcar, vvsqt, vvcqd, dlv_qty_car), and
    // the other vvs columns are inserted as 0.
    double cartons = 1, vvs01 = 0, vvs05 = 0, revenue = 0, net = 0, fi = 0;
    // Whether the line should pass the filters; checked as exactly one result row with its tag, or
    // none.
    bool kept = true;
    // Expected outputs, read only when kept is true.
    double kg = 0, per_kg = NAN, pieces = 0, total = 0, before_returns = 0;  // NAN: empty
};

// Places the value between single quotes without escaping, so it must hold no quote; an absent
// value becomes NULL.
std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

class SourceQueryTest : public synctest::SyncFixture {
  protected:
    // Builds the ERP schema and fills it in one transaction: customers of two types, material
    // masters with net weights in KG, G, TO and LB, piece conversions, two calendar rows and one
    // copa row per Line. Each copa row carries its tag as payer_name.
    void load(const std::vector<Line>& lines) {
        pqxx::connection c(sqlkit::conninfo(erp));
        erpsim::create_schema(c);
        pqxx::work tx(c);
        tx.exec(
            "INSERT INTO \"MD_BP\".customer_general_kna1 VALUES ('C1','Good Shop','Y001'), ('C2','Employee','Y002')");
        tx.exec(
            "INSERT INTO \"MD_General\".material_basic_mara (matnr, matkl, matdescen, ntgew, gewei) VALUES "
            "('M_KG','F01','kilo',2.5,'KG'), ('M_G','F01','gram',2,'G'), ('M_TO','F01','tonne',0.5,'TO'), "
            "('M_LB','F01','pound',11,'LB'), ('M_NOPC','F01','no piece',1,'KG'), ('M_Y','Y999','pallet',25,'KG')");
        // M_NOPC and M_Y get no PC row, and M_NONE has no master row at all.
        tx.exec(
            "INSERT INTO \"MD_General\".material_uom_marm VALUES ('100','M_KG','PC',1,12), ('100','M_G','PC',1,6), "
            "('100','M_TO','PC',1,24), ('100','M_LB','PC',1,1)");
        // Only the two posting days used by the lines appear here; 2024-05-07 carries Year.Week
        // 2024.19, which is checked below.
        tx.exec(
            "INSERT INTO \"DATE_DIM\".date_dim VALUES ('2024-05-07','2024.05',5,2,'2024.2',19,'2024.19'), "
            "('2021-12-31','2021.12',12,4,'2021.4',52,'2021.52')");
        for (const Line& l : lines)
            tx.exec(
                "INSERT INTO \"SD1\".copa (mandt, budat, cpudt, cputm, kndnr, artnr, matkl, fkart, vrgar, payer_name,"
                " vvs01, vvs02, vvs03, vvs04, vvs05, vvs06, vvs08, vvs09, vvs10, vvs11, vvs12, salesrevenue,"
                " netsalesvalue, fi_cross_discount, vvcar, vvsqt, vvcqd, dlv_qty_car) VALUES ('100', '" +
                l.budat + "', '" + l.budat + "', '10:00:00', '" + l.kndnr + "', '" + l.artnr + "', " +
                sql_text(l.matkl) + ", " + sql_text(l.fkart) + ", " + sql_text(l.vrgar) + ", '" + l.tag + "', " +
                std::to_string(l.vvs01) + ", 0, 0, 0, " + std::to_string(l.vvs05) + ", 0, 0, 0, 0, 0, 0, " +
                std::to_string(l.revenue) + ", " + std::to_string(l.net) + ", " + std::to_string(l.fi) + ", " +
                std::to_string(l.cartons) + ", " + std::to_string(l.cartons) + ", " + std::to_string(l.cartons) + ", " +
                std::to_string(l.cartons) + ")");
        // Nothing is visible to the query's separate connection until this commit.
        tx.commit();
    }
};

// An expected NaN stands for an empty cell, checked as a NaN number; any other value must match
// within 1e-9. The tag and column name the failing line in the message.
void expect_value(double expected, const frame::Frame& f, size_t row, const std::string& column,
                  const std::string& tag) {
    const double got = f.col(column).number(row);
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << tag << " " << column << " = " << got;
    else
        EXPECT_NEAR(got, expected, 1e-9) << tag << " " << column;
}

TEST_F(SourceQueryTest, FiltersAndComputedColumns) {
    std::vector<Line> lines;
    auto add = [&](Line l) { lines.push_back(std::move(l)); };
    // Qualifying lines and their computed columns.
    {
        // The expectations fit this arithmetic: 4 cartons × 2.5 kg = 10 kg, 4 × 12 = 48 pieces,
        // (90 − 2) / 10 = 8.8 per kg, and 100 + 5 = 105 total.
        Line l{"kg"};
        l.cartons = 4, l.vvs01 = 100, l.vvs05 = 5, l.revenue = 95, l.net = 90, l.fi = -2;
        l.kg = 10, l.per_kg = 8.8, l.pieces = 48, l.total = 105, l.before_returns = 105;
        add(l);
    }
    {
        Line l{"grams"};
        // 500 cartons × 2 g = 1000 g = 1 kg, and 500 × 6 = 3000 pieces.
        l.artnr = "M_G", l.cartons = 500, l.vvs01 = 50, l.revenue = 50, l.net = 40;
        l.kg = 1, l.per_kg = 40, l.pieces = 3000, l.total = 50, l.before_returns = 50;
        add(l);
    }
    {
        Line l{"tonnes"};
        // 3 × 0.5 t = 1500 kg, 15 / 1500 = 0.01 per kg, and 3 × 24 = 72 pieces.
        l.artnr = "M_TO", l.cartons = 3, l.vvs01 = 30, l.revenue = 30, l.net = 15;
        l.kg = 1500, l.per_kg = 0.01, l.pieces = 72, l.total = 30, l.before_returns = 30;
        add(l);
    }
    {
        Line l{"unknown unit"};
        // With the weight left at 0 kg, the per-kg value stays empty (NaN).
        l.artnr = "M_LB", l.cartons = 2, l.vvs01 = 20, l.revenue = 20, l.net = 20;
        l.kg = 0, l.pieces = 2, l.total = 20, l.before_returns = 20;
        add(l);
    }
    {
        Line l{"no material master"};
        l.artnr = "M_NONE", l.cartons = 1, l.vvs01 = 10, l.revenue = 10, l.net = 10;
        l.kg = 0, l.pieces = 0, l.total = 10, l.before_returns = 10;
        add(l);
    }
    {
        Line l{"free goods"};
        l.fkart = "YL1", l.cartons = 1, l.vvs01 = 40;
        l.kg = 2.5, l.per_kg = 0, l.pieces = 12, l.total = 0, l.before_returns = 0;
        add(l);
    }
    {
        Line l{"return"};
        l.fkart = "YR1", l.cartons = -2, l.vvs01 = -50, l.revenue = -45, l.net = -45;
        l.kg = -5, l.per_kg = 9, l.pieces = -24, l.total = -50, l.before_returns = -5;
        add(l);
    }
    {
        Line l{"no piece unit"};
        l.artnr = "M_NOPC", l.cartons = 3, l.vvs01 = 30, l.revenue = 30, l.net = 30;
        l.kg = 3, l.per_kg = 10, l.pieces = 0, l.total = 30, l.before_returns = 30;
        add(l);
    }
    // Lines the fixed filters drop.
    {
        Line l{"customer type"};
        l.kndnr = "C2", l.kept = false;
        add(l);
    }
    {
        Line l{"no customer master"};
        l.kndnr = "C404", l.kept = false;
        add(l);
    }
    {
        Line l{"record type B"};
        l.vrgar = "B", l.kept = false;
        add(l);
    }
    {
        Line l{"record type C"};
        l.vrgar = "C", l.kept = false;
        add(l);
    }
    {
        Line l{"no record type"};
        l.vrgar = std::nullopt, l.kept = false;
        add(l);
    }
    {
        Line l{"no billing type"};
        l.fkart = std::nullopt, l.kept = false;
        add(l);
    }
    {
        Line l{"group Y999"};
        l.artnr = "M_Y", l.matkl = "Y999", l.kept = false;
        add(l);
    }
    {
        Line l{"no group"};
        l.matkl = std::nullopt, l.kept = false;
        add(l);
    }
    {
        Line l{"zero cartons"};
        l.cartons = 0, l.kept = false;
        add(l);
    }
    {
        Line l{"before 2022"};
        l.budat = "2021-12-31", l.kept = false;
        add(l);
    }
    load(lines);

    auto source = sqlkit::Engine::create(erp);
    const sqlkit::Params params{{"lower_bound", std::string("2018-01-01")}};
    // lower_bound is 2018-01-01, yet the 2021-12-31 line is expected to be dropped, so that cut
    // comes from the query and its fixed filters rather than from the parameter.
    frame::Frame rows = sqlkit::read_frame(*source, sq::source_query(sq::FIXED_FILTERS, "ORDER BY 1"), params);
    // Selecting output_columns also gives 48, so all of those names are in the result.
    ASSERT_EQ(rows.cols(), 48u);
    std::vector<std::string> names;
    for (const auto& n : sq::output_columns()) names.push_back(n);
    EXPECT_EQ(rows.select(names).cols(), 48u);

    // Maps each tag, read back from Payer Name, to its result row.
    std::map<std::string, size_t> row_of;
    for (size_t r = 0; r < rows.rows(); ++r) row_of[frame::to_text(rows.at(r, "Payer Name"))] = r;
    for (const Line& l : lines) {
        ASSERT_EQ(row_of.count(l.tag), l.kept ? 1u : 0u) << l.tag;
        if (!l.kept) continue;
        const size_t r = row_of[l.tag];
        expect_value(l.cartons, rows, r, "Sales Qty (CAR)", l.tag);
        expect_value(l.kg, rows, r, "Net Sales Qty (KG)", l.tag);
        // Delivered kilograms are expected to equal net kilograms because every carton column
        // carries the same count.
        expect_value(l.kg, rows, r, "Delivered Qty (KG)", l.tag);
        expect_value(l.per_kg, rows, r, "NetSalesValue FI per KG", l.tag);
        expect_value(l.pieces, rows, r, "Net Sales Qty (PC)", l.tag);
        expect_value(l.total, rows, r, "Total Sales Revenue", l.tag);
        expect_value(l.before_returns, rows, r, "Sales Revenue Before Returns", l.tag);
    }
    // A line whose material has no master row yields a null Material.
    const size_t missing = row_of.at("no material master");
    EXPECT_TRUE(rows.col("Material").is_null(missing));
    EXPECT_EQ(frame::to_text(rows.at(row_of.at("kg"), "Customer")), "C1");
    EXPECT_EQ(frame::to_text(rows.at(row_of.at("kg"), "Year.Week")), "2024.19");

    frame::Frame count = sqlkit::read_frame(*source, sq::count_query(sq::FIXED_FILTERS), params);
    // The count query with the same filters agrees with the eight kept lines.
    EXPECT_EQ(count.col("row_count").number(0), 8);
}

TEST(KeptColumns, TakesNamedObjectsInListOrder) {
    const jsonio::Json schema = jsonio::Json::parse(
        R"j({"TransactionsTable": {"name": "t", "columns": [{"name": "Date1"}, "Customer", {"label": "x"},
            {"name": "Material", "type": "text"}, 7, {"name": "Sales Qty (CAR)"}]}})j");
    // Only object entries that have a name are taken, in list order; plain strings, objects
    // without a name and numbers are skipped. A table without columns throws KeyError.
    EXPECT_EQ(sq::kept_columns(schema), (std::vector<std::string>{"Date1", "Material", "Sales Qty (CAR)"}));
    EXPECT_THROW(sq::kept_columns(jsonio::Json::parse(R"({"TransactionsTable": {"name": "t"}})")), jsonio::KeyError);
}

TEST(ExpectedChunks, RoundsUp) {
    // A ceiling division: 25000 rows in chunks of 10000 give 3, an exact multiple gives no extra
    // chunk, and zero rows give zero chunks.
    EXPECT_EQ(sq::expected_chunks(25000, 10000), 3);
    EXPECT_EQ(sq::expected_chunks(20000, 10000), 2);
    EXPECT_EQ(sq::expected_chunks(1, 10000), 1);
    EXPECT_EQ(sq::expected_chunks(0, 10000), 0);
}

}  // namespace
