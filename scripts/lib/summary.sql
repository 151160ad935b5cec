-- The store's part of the run summary, for psql with the variables "table" (the transactions table),
-- "segment_column" (the configuration's SegmentColumn) and "run_began" (the local time at which the
-- run's programs began). Prints '|'-separated rows:
-- "label|<label>|<count>|<rows stored before run_began>|<the newest of those, or empty>" for every
-- label (frequency by frequency), then
-- "accuracy|<frequency>|<segments>|<periods>|<sMAPE>|<MASE>", then at most one
-- "weekly|<customer>|<segment value>|<query>": a query that lists the weekly forecast of one customer
-- segment.
--
-- Accuracy compares, per segment and period, the Running forecast with the Test actuals (both
-- summed over the segment's materials), over the periods that hold both. sMAPE is the mean of
-- 200·|F−A|/(|F|+|A|); MASE is each segment's mean absolute error divided by the mean absolute change
-- between consecutive periods of its Demand history, averaged over the segments that have such a
-- change.

SELECT 'label', coalesce(metadata_version, ''), count(*),
       count(*) FILTER (WHERE metadata_timestamp < :'run_began'),
       coalesce(to_char(max(metadata_timestamp) FILTER (WHERE metadata_timestamp < :'run_began'),
                        'YYYY-MM-DD HH24:MI:SS'), '')
FROM :"table"
GROUP BY metadata_version
ORDER BY array_position(ARRAY['Weekly', 'Monthly', 'Quarterly', 'Yearly', 'Daily'], split_part(metadata_version, '_', 1))
         NULLS FIRST, metadata_version;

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

SELECT 'weekly', "Customer", segment,
       format('SELECT %I AS week, sum(%I) AS cartons, sum(%I) AS kilograms FROM %I '
              'WHERE metadata_version = %L AND %I = %L AND %I = %L GROUP BY 1 ORDER BY 1',
              'Date1', 'Sales Qty (CAR)', 'Net Sales Qty (KG)', :'table', metadata_version,
              'Customer', "Customer", :'segment_column', segment)
FROM (SELECT metadata_version, "Customer", :"segment_column" AS segment
      FROM :"table"
      WHERE metadata_version LIKE 'Weekly\_Running\_Customer\_%' AND "Customer" IS NOT NULL
      ORDER BY "Customer", segment
      LIMIT 1) first_segment;
