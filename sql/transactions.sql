-- The transactions table of the forecast store: copied sales ("historical") and every series the
-- forecasting runs write back, told apart by metadata_version. The programs never create it; an
-- operator runs this file once on a new store. Rename the table here and in
-- TransactionsTable > name together (a plain lower-case identifier).
CREATE TABLE IF NOT EXISTS transactions (
    "Date1"                          date,
    "Sales Qty (CAR)"                double precision,
    "Net Sales Qty (KG)"             double precision,
    "Division Code"                  text,
    "Division Desc. EN"              text,
    "Profit Center"                  text,
    "Sales Office Desc. EN"          text,
    "Sales Grp Desc. EN"             text,
    "Material Group"                 text,
    "Material Group description EN"  text,
    "Material Group description EN2" text,
    "Dist. Chnl Code"                text,
    "Dist.Channel EN"                text,
    "Week No"                        integer,
    "Month"                          integer,
    "Quarter"                        integer,
    "Year.Week"                      text,
    "Year.Month"                     text,
    "Year.Quarter"                   text,
    "Company Name"                   text,
    "Sales Rep. Code"                text,
    "Company Code"                   text,
    "Sales Office"                   text,
    "Sales Group"                    text,
    "Sales Rep. Name"                text,
    "Customer"                       text,
    "Customer Name"                  text,
    "Payer"                          text,
    "Payer Name"                     text,
    "Material"                       text,
    "Material Description EN"        text,
    "Material Description AR"        text,
    "Material Description BG"        text,
    "Material Description AF"        text,
    "Billing Type"                   text,
    "Intercompany Billing"           text,
    "kpi_CAR"                        double precision,
    "kpi_KG"                         double precision,
    -- Further source values the synchronisation can copy (TransactionsTable > columns); the price
    -- covariate averages "NetSalesValue FI per CAR" per day.
    "Net Sales Value 2"              double precision,
    "Total Sales Revenue"            double precision,
    "Sales Revenue Before Returns"   double precision,
    "Net weight"                     double precision,
    "Sales Revenue (SAR)"            double precision,
    "Net Sales COPA (SAR)"           double precision,
    "NetSalesValue FI per KG"        double precision,
    "NetSalesValue FI per CAR"       double precision,
    "Net Sales Qty (PC)"             double precision,
    "Delivered Qty (KG)"             double precision,
    "Circual Price"                  double precision,
    "Delivered Qty (CAR)"            double precision,
    metadata_version                 text,
    metadata_timestamp               timestamp NOT NULL DEFAULT localtimestamp
);

-- The store writer replaces rows by (date, customer, material, label) and cleans whole labels.
CREATE INDEX IF NOT EXISTS transactions_version_date_idx ON transactions (metadata_version, "Date1");
CREATE INDEX IF NOT EXISTS transactions_key_idx ON transactions ("Date1", "Customer", "Material");

-- The query module reads one segment's rows of one label at a time, by customer or sales office
-- and material group or material, within a date range.
CREATE INDEX IF NOT EXISTS transactions_customer_group_idx
    ON transactions (metadata_version, "Customer", "Material Group", "Date1");
CREATE INDEX IF NOT EXISTS transactions_customer_material_idx
    ON transactions (metadata_version, "Customer", "Material", "Date1");
CREATE INDEX IF NOT EXISTS transactions_office_group_idx
    ON transactions (metadata_version, "Sales Office Desc. EN", "Material Group", "Date1");
CREATE INDEX IF NOT EXISTS transactions_office_material_idx
    ON transactions (metadata_version, "Sales Office Desc. EN", "Material", "Date1");

-- The generation of each program lock (one row per lock key, and per lock key and database for an
-- upload database other than the store, where this file is applied too). Every taking of a lock
-- starts a new generation; every write under it confirms its generation inside its own transaction,
-- holding the row shared until it ends, so that a run that took the lock over waits for a write in
-- flight and no write of the run it replaced commits afterwards. The name is fixed
-- (db/transactions FENCE_TABLE).
CREATE TABLE IF NOT EXISTS lock_fences (
    lock_key   text PRIMARY KEY,
    generation bigint NOT NULL
);

-- How far ledgerpull's last copy into each transactions table came (one row per table, keyed by its
-- name). Every chunk that it commits records, in the same transaction, the newest posting day that
-- it stored; a copy that ends marks it completed. A copy that did not complete is resumed from that
-- day (a day may be cut between two chunks, so the whole day is fetched again), replacing the
-- historical rows stored from it on. No row: the last copy completed. The name is fixed
-- (db/transactions PROGRESS_TABLE).
CREATE TABLE IF NOT EXISTS sync_progress (
    table_name text PRIMARY KEY,
    completed  boolean NOT NULL,
    resume_day date,
    CHECK (completed OR resume_day IS NOT NULL)
);
