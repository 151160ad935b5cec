-- The row estimate for the progress bar: the sales lines joined with the customer master only, under
-- the same lower bound and the same conditions as the source query.
SELECT CAST(COUNT(*) AS INTEGER) AS row_count
FROM "SD1".COPA
LEFT JOIN "MD_BP".Customer_General_KNA1 ON "SD1".COPA.KNDNR = "MD_BP".Customer_General_KNA1.KUNNR
WHERE "SD1".COPA.BUDAT >= :lower_bound
