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
    -- The pattern is matched once per row; the label's parts are then plain fields.
    SELECT split_part(metadata_version, '_', 1) AS freq, split_part(metadata_version, '_', 2) AS kind,
           split_part(metadata_version, '_', 3) AS scope, split_part(metadata_version, '_', 4) AS level,
           "Date1", "Customer", "Sales Office Desc. EN", "Material", "Material Group", "Sales Qty (CAR)"
    FROM :"table"
    WHERE metadata_version ~
          '^(Weekly|Monthly|Quarterly|Yearly|Daily)_(Running|Test|Demand)_(Customer|Location)_(MaterialGroup|Material)$'
), points AS MATERIALIZED (
    SELECT freq, kind, scope,
           CASE scope WHEN 'Customer' THEN "Customer" ELSE "Sales Office Desc. EN" END AS entity,
           CASE level WHEN 'Material' THEN "Material" ELSE "Material Group" END AS item,
           "Date1" AS ds, sum("Sales Qty (CAR)") AS y
    FROM labelled
    GROUP BY 1, 2, 3, 4, 5, 6
), pairs AS (
    -- One row per period of a segment that holds both a forecast and an actual.
    SELECT freq, scope, entity, item,
           sum(y) FILTER (WHERE kind = 'Running') AS forecast, sum(y) FILTER (WHERE kind = 'Test') AS actual
    FROM points
    WHERE kind IN ('Running', 'Test')
    GROUP BY freq, scope, entity, item, ds
    HAVING count(*) FILTER (WHERE kind = 'Running') > 0 AND count(*) FILTER (WHERE kind = 'Test') > 0
), scale AS (
    SELECT freq, scope, entity, item, avg(abs(y - previous)) AS mean_change
    FROM (SELECT freq, scope, entity, item, y,
                 lag(y) OVER (PARTITION BY freq, scope, entity, item ORDER BY ds) AS previous
          FROM points WHERE kind = 'Demand') history
    WHERE previous IS NOT NULL
    GROUP BY 1, 2, 3, 4
), errors AS (
    SELECT freq, scope, entity, item, avg(abs(forecast - actual)) AS mean_error, count(*) AS periods,
           sum(CASE WHEN abs(forecast) + abs(actual) = 0 THEN 0
                    ELSE 200 * abs(forecast - actual) / (abs(forecast) + abs(actual)) END) AS smape_sum
    FROM pairs
    GROUP BY 1, 2, 3, 4
), segments AS (
    SELECT e.freq, e.mean_error / nullif(s.mean_change, 0) AS mase, e.periods, e.smape_sum
    FROM errors e
    LEFT JOIN scale s USING (freq, scope, entity, item)
)
SELECT 'accuracy', freq, count(*), sum(periods), round((sum(smape_sum) / sum(periods))::numeric, 2),
       coalesce(round(avg(mase)::numeric, 3)::text, '-')
FROM segments
GROUP BY freq
ORDER BY array_position(ARRAY['Weekly', 'Monthly', 'Quarterly', 'Yearly', 'Daily'], freq);
