// The store vocabulary: the transactions table's checked name, the names of the lock fence table and
// of the synchronisation's progress table, the label of copied sales, the column names every module
// uses and the weekly period code. The one home of these facts; it runs no statement and holds no
// rule beyond naming.
#pragma once

#include <string>
#include <vector>

#include "jsonio/jsonio.hpp"

namespace db::transactions {

// The table of the program locks' generations, beside the transactions table in the store and in
// the upload database; the table, in the store, where ledgerpull records how far its last copy into
// each transactions table came; and the file that creates all three.
inline const std::string FENCE_TABLE = "lock_fences";
inline const std::string PROGRESS_TABLE = "sync_progress";
inline const std::string TABLES_FILE = "sql/transactions.sql";

// The label of the sales rows copied from the ERP reporting database.
inline const std::string HISTORICAL = "historical";
// The weekly period code (weeks Saturday to Friday, labelled by the Friday).
inline const std::string WEEKLY_CODE = "W-Fri";

inline const std::string DATE = "Date1";
inline const std::string CARTONS = "Sales Qty (CAR)";
inline const std::string KILOGRAMS = "Net Sales Qty (KG)";
inline const std::string CUSTOMER = "Customer";
inline const std::string OFFICE = "Sales Office Desc. EN";
inline const std::string MATERIAL = "Material";
inline const std::string MATERIAL_GROUP = "Material Group";
inline const std::string VERSION = "metadata_version";
inline const std::string KPI_CARTONS = "kpi_CAR";
inline const std::string KPI_KILOGRAMS = "kpi_KG";
// The carton-weighted line price copied from the source.
inline const std::string LINE_PRICE = "NetSalesValue FI per CAR";

// The columns that describe a row: everything but the date, the quantities, the calendar columns,
// the scores and the label; in the table's order.
inline const std::vector<std::string> DESCRIPTIVE_COLUMNS = {"Division Code",
                                                             "Division Desc. EN",
                                                             "Profit Center",
                                                             "Sales Office Desc. EN",
                                                             "Sales Grp Desc. EN",
                                                             "Material Group",
                                                             "Material Group description EN",
                                                             "Material Group description EN2",
                                                             "Dist. Chnl Code",
                                                             "Dist.Channel EN",
                                                             "Company Name",
                                                             "Sales Rep. Code",
                                                             "Company Code",
                                                             "Sales Office",
                                                             "Sales Group",
                                                             "Sales Rep. Name",
                                                             "Customer",
                                                             "Customer Name",
                                                             "Payer",
                                                             "Payer Name",
                                                             "Material",
                                                             "Material Description EN",
                                                             "Material Description AR",
                                                             "Material Description BG",
                                                             "Material Description AF",
                                                             "Billing Type",
                                                             "Intercompany Billing"};
// The calendar columns that enrichment adds beside the date.
inline const std::vector<std::string> CALENDAR_COLUMNS = {"Week No",   "Month",      "Quarter",
                                                          "Year.Week", "Year.Month", "Year.Quarter"};
// Columns that describe the customer; a location segment leaves them empty.
inline const std::vector<std::string> CUSTOMER_COLUMNS = {"Customer", "Customer Name", "Payer", "Payer Name"};
// Columns that describe the material.
inline const std::vector<std::string> MATERIAL_COLUMNS = {"Material", "Material Description EN",
                                                          "Material Description AR", "Material Description BG",
                                                          "Material Description AF"};

// `TransactionsTable` > `name`, checked to be a plain lower-case identifier (so it can stand in a
// statement unquoted and quoted alike); raises std::invalid_argument naming the key otherwise.
std::string table_name(const jsonio::Json& schema);

}  // namespace db::transactions
