-- ERP reporting database used for tests, benchmarks and the demo: the sales lines, the master and
-- organisation tables around them, the unit-of-measure table and its lookup function, following SAP's
-- naming. Schemas keep their letter case (quoted); tables and columns are lower case.

CREATE SCHEMA IF NOT EXISTS "SD1";
CREATE SCHEMA IF NOT EXISTS "MD_BP";
CREATE SCHEMA IF NOT EXISTS "MD_General";
CREATE SCHEMA IF NOT EXISTS "ORG_SD";
CREATE SCHEMA IF NOT EXISTS "ORG_General";
CREATE SCHEMA IF NOT EXISTS "DATE_DIM";
CREATE SCHEMA IF NOT EXISTS erpsim;

-- Sales lines (profitability analysis line items).
CREATE TABLE IF NOT EXISTS "SD1".copa (
    mandt             text,
    budat             date,          -- posting date
    cpudt             date,          -- entry date
    cputm             time,          -- entry time
    bukrs             text,
    vkbur             text,
    vkgrp             text,
    vtweg             text,
    spart             text,
    prctr             text,
    kndnr             text,
    wwsrg             text,
    payer_name        text,
    wwsys             text,
    sales_rep_name    text,
    artnr             text,
    matkl             text,
    fkart             text,
    vrgar             text,
    intercompany      text,
    vvs01             numeric(15,2),
    vvs02             numeric(15,2),
    vvs03             numeric(15,2),
    vvs04             numeric(15,2),
    vvs05             numeric(15,2),
    vvs06             numeric(15,2),
    vvs08             numeric(15,2),
    vvs09             numeric(15,2),
    vvs10             numeric(15,2),
    vvs11             numeric(15,2),
    vvs12             numeric(15,2),
    salesrevenue      numeric(15,2),
    netsalesvalue     numeric(15,2),
    fi_cross_discount numeric(15,2),
    vvcar             numeric(15,3), -- cartons
    vvsqt             numeric(15,3), -- sales quantity in the material's base unit
    vvcqd             numeric(15,3), -- delivered quantity in the base unit
    dlv_qty_car       numeric(15,3)  -- delivered cartons
);

-- Customer master.
CREATE TABLE IF NOT EXISTS "MD_BP".customer_general_kna1 (
    kunnr text PRIMARY KEY,
    name1 text,
    ktokd text                        -- customer account group (type)
);

-- Material master.
CREATE TABLE IF NOT EXISTS "MD_General".material_basic_mara (
    matnr         text PRIMARY KEY,
    matkl         text,
    matgrpdescen  text,
    matgrpdescen2 text,
    matdescen     text,
    matdescar     text,
    matdescbg     text,
    matdescaf     text,
    ntgew         numeric(13,4),      -- net weight of one base unit
    gewei         text                -- unit of that weight
);

-- Alternative units of measure: 1 unit meinh = umrez / umren base units.
CREATE TABLE IF NOT EXISTS "MD_General".material_uom_marm (
    mandt text NOT NULL,
    matnr text NOT NULL,
    meinh text NOT NULL,
    umrez numeric(10,0) NOT NULL,
    umren numeric(10,0) NOT NULL,
    PRIMARY KEY (mandt, matnr, meinh)
);

CREATE TABLE IF NOT EXISTS "ORG_SD".sales_grp_tvkgr (
    vkgrp    text PRIMARY KEY,
    sgdescen text
);

CREATE TABLE IF NOT EXISTS "ORG_SD".dist_chanl_tvtw (
    vtweg    text PRIMARY KEY,
    dcdescen text
);

CREATE TABLE IF NOT EXISTS "ORG_SD".sales_office_tvbur (
    vkbur    text PRIMARY KEY,
    sodescen text
);

CREATE TABLE IF NOT EXISTS "ORG_SD".division_tspa (
    spart     text PRIMARY KEY,
    divdescen text
);

CREATE TABLE IF NOT EXISTS "ORG_General".company_code_t001 (
    bukrs text PRIMARY KEY,
    butxt text
);

-- Calendar, one row per day.
CREATE TABLE IF NOT EXISTS "DATE_DIM".date_dim (
    date1        date PRIMARY KEY,
    year_month   text,                -- "%Y.%m"
    "Month"      integer,
    quarter      integer,
    year_quarter text,                -- year, full stop, quarter digit
    week_no      integer,             -- ISO week number
    year_week    text                 -- calendar year, full stop, two-digit ISO week
);

-- What the generator produced: the figures of the lines that a synchronisation must copy, and the
-- lead time of each sales office (keyed by its description, as the configuration keys it).
CREATE TABLE IF NOT EXISTS erpsim.totals (
    seed       bigint,
    first_day  date,
    last_day   date,
    rows       bigint,
    cartons    numeric,
    kilograms  numeric
);

CREATE TABLE IF NOT EXISTS erpsim.office_lead_times (
    vkbur          text PRIMARY KEY,
    sodescen       text,
    lead_time_days integer
);

-- Looks up one column of the unit-of-measure table by three (column, value) pairs. Column arguments
-- read 'MD_General.Material_UOM_MARM.<COLUMN>||<n>'; the '||n' ending is ignored. Returns the default
-- when no row matches.
CREATE OR REPLACE FUNCTION public.vexlo_lookup(
    result_spec text,
    key1 text, value1 text,
    key2 text, value2 text,
    key3 text, value3 text,
    default_value numeric)
RETURNS numeric
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    v_mandt  text;
    v_matnr  text;
    v_meinh  text;
    keys     text[] := ARRAY[key1, key2, key3];
    vals     text[] := ARRAY[value1, value2, value3];
    col      text;
    result   numeric;
BEGIN
    FOR i IN 1..3 LOOP
        col := lower(split_part(split_part(keys[i], '||', 1), '.', 3));
        IF col = 'mandt' THEN v_mandt := vals[i];
        ELSIF col = 'matnr' THEN v_matnr := vals[i];
        ELSIF col = 'meinh' THEN v_meinh := vals[i];
        ELSE RAISE EXCEPTION 'vexlo_lookup: unknown key column %', keys[i];
        END IF;
    END LOOP;
    col := lower(split_part(split_part(result_spec, '||', 1), '.', 3));
    IF col = 'umren' THEN
        SELECT m.umren INTO result FROM "MD_General".material_uom_marm m
         WHERE m.mandt = v_mandt AND m.matnr = v_matnr AND m.meinh = v_meinh;
    ELSIF col = 'umrez' THEN
        SELECT m.umrez INTO result FROM "MD_General".material_uom_marm m
         WHERE m.mandt = v_mandt AND m.matnr = v_matnr AND m.meinh = v_meinh;
    ELSE
        RAISE EXCEPTION 'vexlo_lookup: unknown result column %', result_spec;
    END IF;
    RETURN coalesce(result, default_value);
END;
$$;
