#include "pipelines/salesquery.hpp"

#include <atomic>

namespace pipelines::salesquery {
namespace {

// Kilograms of a quantity column of the sales lines, by the material's weight unit (compared as exact
// text); any other unit, or no material master row, gives 0.
std::string kilograms_of(const std::string& quantity) {
  const std::string q = "\"SD1\".COPA." + quantity;
  return "CASE WHEN \"MD_General\".Material_Basic_MARA.GEWEI = 'KG' THEN " + q +
         " * \"MD_General\".Material_Basic_MARA.NTGEW"
         " WHEN \"MD_General\".Material_Basic_MARA.GEWEI = 'G' THEN (" + q +
         " * \"MD_General\".Material_Basic_MARA.NTGEW) / 1000"
         " WHEN \"MD_General\".Material_Basic_MARA.GEWEI = 'TO' THEN (" + q +
         " * \"MD_General\".Material_Basic_MARA.NTGEW) * 1000"
         " ELSE 0 END";
}

const std::string TOTAL_SALES_REVENUE =
    "CASE WHEN \"SD1\".COPA.FKART IN ('YL1', 'YG1', 'YSL1', 'YSG1') THEN 0"
    " ELSE \"SD1\".COPA.VVS01 + \"SD1\".COPA.VVS05 END";

const std::string PIECE_NUMERATOR =
    "vexlo_lookup('MD_General.Material_UOM_MARM.UMREN||3', 'MD_General.Material_UOM_MARM.MANDT||2', "
    "\"SD1\".COPA.MANDT, 'MD_General.Material_UOM_MARM.MEINH||2', 'PC', "
    "'MD_General.Material_UOM_MARM.MATNR||2', \"SD1\".COPA.ARTNR, 0)";

const std::string PIECE_DENOMINATOR =
    "vexlo_lookup('MD_General.Material_UOM_MARM.UMREZ||3', 'MD_General.Material_UOM_MARM.MANDT||2', "
    "\"SD1\".COPA.MANDT, 'MD_General.Material_UOM_MARM.MATNR||2', \"SD1\".COPA.ARTNR, "
    "'MD_General.Material_UOM_MARM.MEINH||2', 'PC', 1)";

// A line with no kilograms (unknown weight unit, no material master) or a zero piece factor gets an
// empty value instead of failing the whole query with a division by zero.
std::string build_source_select() {
  const std::string net_fi = "(\"SD1\".COPA.NetSalesValue + \"SD1\".COPA.FI_Cross_Discount)";
  return "SELECT\n"
         "  \"DATE_DIM\".Date_DIM.Year_Month AS \"Year.Month\",\n"
         "  \"DATE_DIM\".Date_DIM.\"Month\" AS \"Month\",\n"
         "  \"ORG_General\".Company_Code_T001.BUTXT AS \"Company Name\",\n"
         "  \"ORG_SD\".Division_TSPA.SPART AS \"Division Code\",\n"
         "  \"ORG_SD\".Division_TSPA.DivDescEN AS \"Division Desc. EN\",\n"
         "  \"ORG_SD\".Sales_Office_TVBUR.SODescEN AS \"Sales Office Desc. EN\",\n"
         "  \"ORG_SD\".Sales_Grp_TVKGR.SGDescEN AS \"Sales Grp Desc. EN\",\n"
         "  \"ORG_SD\".Dist_Chanl_TVTW.VTWEG AS \"Dist. Chnl Code\",\n"
         "  \"ORG_SD\".Dist_Chanl_TVTW.DCDescEN AS \"Dist.Channel EN\",\n"
         "  \"SD1\".COPA.PRCTR AS \"Profit Center\",\n"
         "  \"SD1\".COPA.BUKRS AS \"Company Code\",\n"
         "  \"SD1\".COPA.VKBUR AS \"Sales Office\",\n"
         "  \"SD1\".COPA.VKGRP AS \"Sales Group\",\n"
         "  \"MD_BP\".Customer_General_KNA1.KUNNR AS \"Customer\",\n"
         "  \"SD1\".COPA.WWSRG AS \"Payer\",\n"
         "  \"SD1\".COPA.Payer_Name AS \"Payer Name\",\n"
         "  \"SD1\".COPA.WWSYS AS \"Sales Rep. Code\",\n"
         "  \"SD1\".COPA.Sales_Rep_Name AS \"Sales Rep. Name\",\n"
         "  \"MD_BP\".Customer_General_KNA1.NAME1 AS \"Customer Name\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatGrpDescEN AS \"Material Group description EN\",\n"
         "  \"SD1\".COPA.MATKL AS \"Material Group\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatGrpDescEN2 AS \"Material Group description EN2\",\n"
         "  \"MD_General\".Material_Basic_MARA.MATNR AS \"Material\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatDescBG AS \"Material Description BG\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatDescAF AS \"Material Description AF\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatDescAR AS \"Material Description AR\",\n"
         "  \"MD_General\".Material_Basic_MARA.MatDescEN AS \"Material Description EN\",\n"
         "  (\"SD1\".COPA.VVS01 + \"SD1\".COPA.VVS05) - ((((\"SD1\".COPA.VVS02 - \"SD1\".COPA.VVS09)"
         " + (\"SD1\".COPA.VVS03 - \"SD1\".COPA.VVS10)) + (\"SD1\".COPA.VVS04 - \"SD1\".COPA.VVS11))"
         " - \"SD1\".COPA.VVS08 - \"SD1\".COPA.VVS06 - \"SD1\".COPA.VVS12) AS \"Net Sales Value 2\",\n"
         "  " + TOTAL_SALES_REVENUE + " AS \"Total Sales Revenue\",\n"
         "  (" + TOTAL_SALES_REVENUE + ") + (-1 * CASE WHEN \"SD1\".COPA.FKART IN"
         " ('YR1', 'YSR1', 'YR2', 'YSR2', 'YR3', 'YSR3') THEN \"SD1\".COPA.SalesRevenue ELSE 0 END)"
         " AS \"Sales Revenue Before Returns\",\n"
         "  \"MD_General\".Material_Basic_MARA.NTGEW AS \"Net weight\",\n"
         "  \"DATE_DIM\".Date_DIM.Date1 AS \"Date1\",\n"
         "  \"DATE_DIM\".Date_DIM.Quarter AS \"Quarter\",\n"
         "  \"DATE_DIM\".Date_DIM.Year_Quarter AS \"Year.Quarter\",\n"
         "  \"DATE_DIM\".Date_DIM.Week_No AS \"Week No\",\n"
         "  \"DATE_DIM\".Date_DIM.Year_Week AS \"Year.Week\",\n"
         "  \"SD1\".COPA.SalesRevenue AS \"Sales Revenue (SAR)\",\n"
         "  \"SD1\".COPA.NetSalesValue AS \"Net Sales COPA (SAR)\",\n"
         "  " + net_fi + " / NULLIF(" + kilograms_of("VVSQT") + ", 0) AS \"NetSalesValue FI per KG\",\n"
         "  " + net_fi + " / \"SD1\".COPA.VVCAR AS \"NetSalesValue FI per CAR\",\n"
         "  \"SD1\".COPA.VVCAR AS \"Sales Qty (CAR)\",\n"
         "  " + kilograms_of("VVSQT") + " AS \"Net Sales Qty (KG)\",\n"
         "  (\"SD1\".COPA.VVSQT * " + PIECE_NUMERATOR + ") / NULLIF(" + PIECE_DENOMINATOR + ", 0)"
         " AS \"Net Sales Qty (PC)\",\n"
         "  " + kilograms_of("VVCQD") + " AS \"Delivered Qty (KG)\",\n"
         "  \"SD1\".COPA.VVS01 AS \"Circual Price\",\n"
         "  \"SD1\".COPA.FKART AS \"Billing Type\",\n"
         "  \"SD1\".COPA.Intercompany AS \"Intercompany Billing\",\n"
         "  \"SD1\".COPA.DLV_QTY_CAR AS \"Delivered Qty (CAR)\"\n"
         "FROM \"SD1\".COPA\n"
         "LEFT JOIN \"MD_BP\".Customer_General_KNA1 ON \"SD1\".COPA.KNDNR = \"MD_BP\".Customer_General_KNA1.KUNNR\n"
         "LEFT JOIN \"ORG_SD\".Sales_Grp_TVKGR ON \"SD1\".COPA.VKGRP = \"ORG_SD\".Sales_Grp_TVKGR.VKGRP\n"
         "LEFT JOIN \"DATE_DIM\".Date_DIM ON \"SD1\".COPA.BUDAT = \"DATE_DIM\".Date_DIM.Date1\n"
         "LEFT JOIN \"ORG_SD\".Dist_Chanl_TVTW ON \"SD1\".COPA.VTWEG = \"ORG_SD\".Dist_Chanl_TVTW.VTWEG\n"
         "LEFT JOIN \"MD_General\".Material_Basic_MARA ON \"SD1\".COPA.ARTNR = \"MD_General\".Material_Basic_MARA.MATNR\n"
         "LEFT JOIN \"ORG_SD\".Sales_Office_TVBUR ON \"SD1\".COPA.VKBUR = \"ORG_SD\".Sales_Office_TVBUR.VKBUR\n"
         "LEFT JOIN \"ORG_General\".Company_Code_T001 ON \"SD1\".COPA.BUKRS = \"ORG_General\".Company_Code_T001.BUKRS\n"
         "LEFT JOIN \"ORG_SD\".Division_TSPA ON \"SD1\".COPA.SPART = \"ORG_SD\".Division_TSPA.SPART\n"
         "WHERE \"SD1\".COPA.BUDAT >= :lower_bound\n";
}

const std::string COUNT_SELECT =
    "SELECT CAST(COUNT(*) AS INTEGER) AS row_count\n"
    "FROM \"SD1\".COPA\n"
    "LEFT JOIN \"MD_BP\".Customer_General_KNA1 ON \"SD1\".COPA.KNDNR = \"MD_BP\".Customer_General_KNA1.KUNNR\n"
    "WHERE \"SD1\".COPA.BUDAT >= :lower_bound\n";

std::string with_newline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

const std::string SOURCE_SELECT = build_source_select();

const std::string FIXED_FILTERS =
    "AND \"MD_BP\".Customer_General_KNA1.KTOKD = 'Y001' -- customer type: removes unwanted customer types, such as sales representatives\n"
    "AND \"SD1\".COPA.BUDAT >= '2022-01-01' -- date: removes data from before the material groups were changed\n"
    "AND \"SD1\".COPA.VRGAR NOT IN ('B','C') -- record type: removes accounting data\n"
    "AND \"SD1\".COPA.VRGAR IS NOT NULL -- record type: removes accounting data\n"
    "AND \"SD1\".COPA.FKART IS NOT NULL -- billing type: removes accounting data\n"
    "AND \"SD1\".COPA.MATKL NOT IN ('Y999') -- material group: removes the unwanted material group Y999\n"
    "AND ABS(\"SD1\".COPA.VVCAR) > 0 -- excludes zero transactions\n";

const std::vector<std::string>& output_columns() {
  static const std::vector<std::string> names{
      "Year.Month", "Month", "Company Name", "Division Code", "Division Desc. EN", "Sales Office Desc. EN",
      "Sales Grp Desc. EN", "Dist. Chnl Code", "Dist.Channel EN", "Profit Center", "Company Code", "Sales Office",
      "Sales Group", "Customer", "Payer", "Payer Name", "Sales Rep. Code", "Sales Rep. Name", "Customer Name",
      "Material Group description EN", "Material Group", "Material Group description EN2", "Material",
      "Material Description BG", "Material Description AF", "Material Description AR", "Material Description EN",
      "Net Sales Value 2", "Total Sales Revenue", "Sales Revenue Before Returns", "Net weight", "Date1", "Quarter",
      "Year.Quarter", "Week No", "Year.Week", "Sales Revenue (SAR)", "Net Sales COPA (SAR)",
      "NetSalesValue FI per KG", "NetSalesValue FI per CAR", "Sales Qty (CAR)", "Net Sales Qty (KG)",
      "Net Sales Qty (PC)", "Delivered Qty (KG)", "Circual Price", "Billing Type", "Intercompany Billing",
      "Delivered Qty (CAR)"};
  return names;
}

// Every condition line ends with a newline, so a trailing comment never swallows the next clause.
std::string source_query(const std::string& conditions, const std::string& order_by) {
  return SOURCE_SELECT + with_newline(conditions) + order_by;
}

std::string count_query(const std::string& conditions) { return COUNT_SELECT + with_newline(conditions); }

std::vector<std::string> kept_columns(const jsonio::Json& schema) {
  const jsonio::Json& columns = jsonio::at_path(schema, {"TransactionsTable", "columns"});
  std::vector<std::string> kept;
  if (!columns.is_array()) return kept;
  for (const auto& element : columns)
    if (element.is_object() && element.contains("name")) kept.push_back(jsonio::as_string(element["name"], "name"));
  return kept;
}

frame::Frame historical_rows(const frame::Frame& chunk, const std::vector<std::string>& kept) {
  frame::Frame rows = chunk.select(kept);
  rows.set(db::transactions::VERSION, frame::Column::constant(METADATA_VERSION, rows.rows()));
  return rows;
}

namespace {
std::vector<std::string> with_version(std::vector<std::string> kept) {
  kept.push_back(db::transactions::VERSION);
  return kept;
}
}  // namespace

std::size_t append_chunk(pqxx::transaction_base& tx, const frame::Frame& chunk, const std::vector<std::string>& kept,
                         const std::string& table) {
  frame::Frame rows = historical_rows(chunk, kept);
  if (rows.rows() == 0) return 0;
  return sqlkit::append_frame(tx, table, rows, with_version(kept));
}

std::size_t append_chunk(sqlkit::Engine& store, const frame::Frame& chunk, const std::vector<std::string>& kept,
                         const std::string& table) {
  frame::Frame rows = historical_rows(chunk, kept);
  if (rows.rows() == 0) return 0;
  return sqlkit::append_frame(store, table, rows, with_version(kept));
}

void for_each_chunk(sqlkit::Engine& source, const std::string& sql, const sqlkit::Params& params,
                    std::size_t chunk_rows, const std::function<void(const frame::Frame&)>& on_chunk) {
  static std::atomic<unsigned> counter{0};
  const std::string cursor = sqlkit::quote_ident("sales_chunks_" + std::to_string(++counter));
  chunk_rows = std::max<std::size_t>(1, chunk_rows);
  sqlkit::transaction(source, [&](pqxx::work& tx) {
    // The whole result is read, so the planner should plan for all rows, not for the first few.
    tx.exec("SET LOCAL cursor_tuple_fraction = 1.0");
    sqlkit::exec(tx, "DECLARE " + cursor + " NO SCROLL CURSOR FOR " + sql, params);
    const std::string fetch = "FETCH FORWARD " + std::to_string(chunk_rows) + " FROM " + cursor;
    for (bool first = true;; first = false) {
      pqxx::result r = tx.exec(fetch);
      if (r.empty() && !first) break;
      on_chunk(sqlkit::to_frame(r));
      if (r.size() < chunk_rows) break;
    }
    tx.exec("CLOSE " + cursor);
  });
}

std::int64_t expected_chunks(std::int64_t estimated_rows, std::int64_t chunk_rows) {
  if (estimated_rows <= 0) return 0;
  return estimated_rows / chunk_rows + (estimated_rows % chunk_rows > 0 ? 1 : 0);
}

}  // namespace pipelines::salesquery
