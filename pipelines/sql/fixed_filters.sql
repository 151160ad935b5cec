-- The fixed filters of the source query, one condition a line, each with its reason.
AND "MD_BP".Customer_General_KNA1.KTOKD = 'Y001' -- customer type: removes unwanted customer types, such as sales representatives
AND "SD1".COPA.BUDAT >= '2022-01-01' -- date: removes data from before the material groups were changed
AND "SD1".COPA.VRGAR NOT IN ('B','C') -- record type: removes accounting data
AND "SD1".COPA.VRGAR IS NOT NULL -- record type: removes accounting data
AND "SD1".COPA.FKART IS NOT NULL -- billing type: removes accounting data
AND "SD1".COPA.MATKL NOT IN ('Y999') -- material group: removes the unwanted material group Y999
AND ABS("SD1".COPA.VVCAR) > 0 -- excludes zero transactions
