-- The ERP sales source query: its 48 output columns over the chain of joins that starts at the sales
-- lines, and the posting-date lower bound (:lower_bound). The programs append their conditions and
-- their order. Identifiers keep their exact quoting: it decides how the database matches a name.
SELECT
  "DATE_DIM".Date_DIM.Year_Month AS "Year.Month",
  "DATE_DIM".Date_DIM."Month" AS "Month",
  "ORG_General".Company_Code_T001.BUTXT AS "Company Name",
  "ORG_SD".Division_TSPA.SPART AS "Division Code",
  "ORG_SD".Division_TSPA.DivDescEN AS "Division Desc. EN",
  "ORG_SD".Sales_Office_TVBUR.SODescEN AS "Sales Office Desc. EN",
  "ORG_SD".Sales_Grp_TVKGR.SGDescEN AS "Sales Grp Desc. EN",
  "ORG_SD".Dist_Chanl_TVTW.VTWEG AS "Dist. Chnl Code",
  "ORG_SD".Dist_Chanl_TVTW.DCDescEN AS "Dist.Channel EN",
  "SD1".COPA.PRCTR AS "Profit Center",
  "SD1".COPA.BUKRS AS "Company Code",
  "SD1".COPA.VKBUR AS "Sales Office",
  "SD1".COPA.VKGRP AS "Sales Group",
  "MD_BP".Customer_General_KNA1.KUNNR AS "Customer",
  "SD1".COPA.WWSRG AS "Payer",
  "SD1".COPA.Payer_Name AS "Payer Name",
  "SD1".COPA.WWSYS AS "Sales Rep. Code",
  "SD1".COPA.Sales_Rep_Name AS "Sales Rep. Name",
  "MD_BP".Customer_General_KNA1.NAME1 AS "Customer Name",
  "MD_General".Material_Basic_MARA.MatGrpDescEN AS "Material Group description EN",
  "SD1".COPA.MATKL AS "Material Group",
  "MD_General".Material_Basic_MARA.MatGrpDescEN2 AS "Material Group description EN2",
  "MD_General".Material_Basic_MARA.MATNR AS "Material",
  "MD_General".Material_Basic_MARA.MatDescBG AS "Material Description BG",
  "MD_General".Material_Basic_MARA.MatDescAF AS "Material Description AF",
  "MD_General".Material_Basic_MARA.MatDescAR AS "Material Description AR",
  "MD_General".Material_Basic_MARA.MatDescEN AS "Material Description EN",
  ("SD1".COPA.VVS01 + "SD1".COPA.VVS05) - (((("SD1".COPA.VVS02 - "SD1".COPA.VVS09) + ("SD1".COPA.VVS03 - "SD1".COPA.VVS10)) + ("SD1".COPA.VVS04 - "SD1".COPA.VVS11)) - "SD1".COPA.VVS08 - "SD1".COPA.VVS06 - "SD1".COPA.VVS12) AS "Net Sales Value 2",
  CASE WHEN "SD1".COPA.FKART IN ('YL1', 'YG1', 'YSL1', 'YSG1') THEN 0 ELSE "SD1".COPA.VVS01 + "SD1".COPA.VVS05 END AS "Total Sales Revenue",
  (CASE WHEN "SD1".COPA.FKART IN ('YL1', 'YG1', 'YSL1', 'YSG1') THEN 0 ELSE "SD1".COPA.VVS01 + "SD1".COPA.VVS05 END) + (-1 * CASE WHEN "SD1".COPA.FKART IN ('YR1', 'YSR1', 'YR2', 'YSR2', 'YR3', 'YSR3') THEN "SD1".COPA.SalesRevenue ELSE 0 END) AS "Sales Revenue Before Returns",
  "MD_General".Material_Basic_MARA.NTGEW AS "Net weight",
  "DATE_DIM".Date_DIM.Date1 AS "Date1",
  "DATE_DIM".Date_DIM.Quarter AS "Quarter",
  "DATE_DIM".Date_DIM.Year_Quarter AS "Year.Quarter",
  "DATE_DIM".Date_DIM.Week_No AS "Week No",
  "DATE_DIM".Date_DIM.Year_Week AS "Year.Week",
  "SD1".COPA.SalesRevenue AS "Sales Revenue (SAR)",
  "SD1".COPA.NetSalesValue AS "Net Sales COPA (SAR)",
  ("SD1".COPA.NetSalesValue + "SD1".COPA.FI_Cross_Discount) / NULLIF(CASE WHEN "MD_General".Material_Basic_MARA.GEWEI = 'KG' THEN "SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW WHEN "MD_General".Material_Basic_MARA.GEWEI = 'G' THEN ("SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW) / 1000 WHEN "MD_General".Material_Basic_MARA.GEWEI = 'TO' THEN ("SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW) * 1000 ELSE 0 END, 0) AS "NetSalesValue FI per KG",
  ("SD1".COPA.NetSalesValue + "SD1".COPA.FI_Cross_Discount) / "SD1".COPA.VVCAR AS "NetSalesValue FI per CAR",
  "SD1".COPA.VVCAR AS "Sales Qty (CAR)",
  CASE WHEN "MD_General".Material_Basic_MARA.GEWEI = 'KG' THEN "SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW WHEN "MD_General".Material_Basic_MARA.GEWEI = 'G' THEN ("SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW) / 1000 WHEN "MD_General".Material_Basic_MARA.GEWEI = 'TO' THEN ("SD1".COPA.VVSQT * "MD_General".Material_Basic_MARA.NTGEW) * 1000 ELSE 0 END AS "Net Sales Qty (KG)",
  ("SD1".COPA.VVSQT * vexlo_lookup('MD_General.Material_UOM_MARM.UMREN||3', 'MD_General.Material_UOM_MARM.MANDT||2', "SD1".COPA.MANDT, 'MD_General.Material_UOM_MARM.MEINH||2', 'PC', 'MD_General.Material_UOM_MARM.MATNR||2', "SD1".COPA.ARTNR, 0)) / NULLIF(vexlo_lookup('MD_General.Material_UOM_MARM.UMREZ||3', 'MD_General.Material_UOM_MARM.MANDT||2', "SD1".COPA.MANDT, 'MD_General.Material_UOM_MARM.MATNR||2', "SD1".COPA.ARTNR, 'MD_General.Material_UOM_MARM.MEINH||2', 'PC', 1), 0) AS "Net Sales Qty (PC)",
  CASE WHEN "MD_General".Material_Basic_MARA.GEWEI = 'KG' THEN "SD1".COPA.VVCQD * "MD_General".Material_Basic_MARA.NTGEW WHEN "MD_General".Material_Basic_MARA.GEWEI = 'G' THEN ("SD1".COPA.VVCQD * "MD_General".Material_Basic_MARA.NTGEW) / 1000 WHEN "MD_General".Material_Basic_MARA.GEWEI = 'TO' THEN ("SD1".COPA.VVCQD * "MD_General".Material_Basic_MARA.NTGEW) * 1000 ELSE 0 END AS "Delivered Qty (KG)",
  "SD1".COPA.VVS01 AS "Circual Price",
  "SD1".COPA.FKART AS "Billing Type",
  "SD1".COPA.Intercompany AS "Intercompany Billing",
  "SD1".COPA.DLV_QTY_CAR AS "Delivered Qty (CAR)"
FROM "SD1".COPA
LEFT JOIN "MD_BP".Customer_General_KNA1 ON "SD1".COPA.KNDNR = "MD_BP".Customer_General_KNA1.KUNNR
LEFT JOIN "ORG_SD".Sales_Grp_TVKGR ON "SD1".COPA.VKGRP = "ORG_SD".Sales_Grp_TVKGR.VKGRP
LEFT JOIN "DATE_DIM".Date_DIM ON "SD1".COPA.BUDAT = "DATE_DIM".Date_DIM.Date1
LEFT JOIN "ORG_SD".Dist_Chanl_TVTW ON "SD1".COPA.VTWEG = "ORG_SD".Dist_Chanl_TVTW.VTWEG
LEFT JOIN "MD_General".Material_Basic_MARA ON "SD1".COPA.ARTNR = "MD_General".Material_Basic_MARA.MATNR
LEFT JOIN "ORG_SD".Sales_Office_TVBUR ON "SD1".COPA.VKBUR = "ORG_SD".Sales_Office_TVBUR.VKBUR
LEFT JOIN "ORG_General".Company_Code_T001 ON "SD1".COPA.BUKRS = "ORG_General".Company_Code_T001.BUKRS
LEFT JOIN "ORG_SD".Division_TSPA ON "SD1".COPA.SPART = "ORG_SD".Division_TSPA.SPART
WHERE "SD1".COPA.BUDAT >= :lower_bound
