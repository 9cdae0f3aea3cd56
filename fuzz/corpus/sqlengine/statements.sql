-- Every construct of a statement file.
orphan line before any statement
SQL: Select_Key
SELECT CFG_Value AS value FROM SYS_Configure WHERE CFG_Key = @key  -- "@" becomes ":"
  LIMIT 1;
Params:
@key string
:limit INTEGER extra words
SQL: temp_rows
CREATE TEMP TABLE t(a, b); INSERT INTO t VALUES (:a, :b), (?, @b);
SELECT a, b AS "B", 2.5 AS f FROM t;
params:
a
b real
sql:
SELECT 'nameless';
SQL: configure_get
SELECT 'mine' AS value;
SQL: last
SELECT '@y' AS w, 'a--b' AS v, x'00' AS bytes, NULL AS nothing;
