-- Tuned hyper-parameters of the forecast models, one JSON object per model-parameter key.
-- Created once by the operator in the forecast store database; no program creates or alters it.
CREATE TABLE IF NOT EXISTS public.model_parameters (
    "key"        text  PRIMARY KEY,
    "parameters" jsonb NOT NULL
);
