-- The store's part of the run summary, for psql with the variable "table" (the transactions table).
-- Prints '|'-separated rows: "rows|<family>|<count>" for every label family (the label without its
-- customer or location scope), then "accuracy|<frequency>|<segments>|<periods>|<sMAPE>|<MASE>".
--
-- Accuracy compares, per segment and period, the Running forecast with the Test actuals (both
-- summed over the segment's materials), over the periods that hold both. sMAPE is the mean of
-- 200·|F−A|/(|F|+|A|); MASE is each segment's mean absolute error divided by the mean absolute change
-- between consecutive periods of its Demand history, averaged over the segments that have such a
-- change.

SELECT 'rows', regexp_replace(coalesce(metadata_version, ''), '_(Customer|Location)_[A-Za-z]+$', '') AS family,
       count(*)
FROM :"table"
GROUP BY 2
ORDER BY 2;

WITH labelled AS (
    SELECT regexp_match(metadata_version,
                        '^(Weekly|Monthly|Quarterly|Yearly|Daily)_(Running|Test|Demand)_(Customer|Location)_(MaterialGroup|Material)$') AS m,
           "Date1", "Customer", "Sales Office Desc. EN", "Material", "Material Group", "Sales Qty (CAR)"
    FROM :"table"
    WHERE metadata_version <> 'historical'
), points AS (
    SELECT m[1] AS freq, m[2] AS kind, m[3] AS scope,
           CASE m[3] WHEN 'Customer' THEN "Customer" ELSE "Sales Office Desc. EN" END AS entity,
           CASE m[4] WHEN 'Material' THEN "Material" ELSE "Material Group" END AS item,
           "Date1" AS ds, sum("Sales Qty (CAR)") AS y
    FROM labelled
    WHERE m IS NOT NULL
    GROUP BY 1, 2, 3, 4, 5, 6
), pairs AS (
    SELECT f.freq, f.scope, f.entity, f.item, f.y AS forecast, a.y AS actual
    FROM points f
    JOIN points a ON a.freq = f.freq AND a.scope = f.scope AND a.entity = f.entity AND a.item = f.item
                 AND a.ds = f.ds AND a.kind = 'Test'
    WHERE f.kind = 'Running'
), scale AS (
    SELECT freq, scope, entity, item, avg(abs(y - previous)) AS mean_change
    FROM (SELECT freq, scope, entity, item, y,
                 lag(y) OVER (PARTITION BY freq, scope, entity, item ORDER BY ds) AS previous
          FROM points WHERE kind = 'Demand') history
    WHERE previous IS NOT NULL
    GROUP BY 1, 2, 3, 4
), segments AS (
    SELECT p.freq, avg(abs(p.forecast - p.actual)) / nullif(s.mean_change, 0) AS mase,
           count(*) AS periods,
           sum(CASE WHEN abs(p.forecast) + abs(p.actual) = 0 THEN 0
                    ELSE 200 * abs(p.forecast - p.actual) / (abs(p.forecast) + abs(p.actual)) END) AS smape_sum
    FROM pairs p
    LEFT JOIN scale s ON s.freq = p.freq AND s.scope = p.scope AND s.entity = p.entity AND s.item = p.item
    GROUP BY p.freq, p.scope, p.entity, p.item, s.mean_change
)
SELECT 'accuracy', freq, count(*), sum(periods), round((sum(smape_sum) / sum(periods))::numeric, 2),
       coalesce(round(avg(mase)::numeric, 3)::text, '-')
FROM segments
GROUP BY freq
ORDER BY array_position(ARRAY['Weekly', 'Monthly', 'Quarterly', 'Yearly', 'Daily'], freq);
