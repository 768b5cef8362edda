-- The view tests' fixture, run as the superuser in the database "tolvan"
-- before each test: schema vs (views, a materialized view with an index),
-- schema rt (routines, two overloads of ov) and schema "tool x" for the
-- assistant's statements, all owned by the ordinary role.
DROP SCHEMA IF EXISTS vs CASCADE;
DROP SCHEMA IF EXISTS "tool x" CASCADE;
DROP SCHEMA IF EXISTS rt CASCADE;
CREATE SCHEMA rt AUTHORIZATION tolvan;
CREATE SCHEMA vs AUTHORIZATION tolvan;
CREATE SCHEMA "tool x" AUTHORIZATION tolvan;
SET ROLE tolvan;
SET search_path = vs;
CREATE TABLE base (id int PRIMARY KEY, v text);
INSERT INTO base VALUES (1, 'a'), (2, 'b'), (3, 'c');
CREATE VIEW gv AS SELECT id, v FROM base;
GRANT SELECT ON gv TO b64user;
CREATE VIEW dv AS SELECT id FROM gv;
CREATE VIEW old AS SELECT id FROM base;
COMMENT ON VIEW old IS 'it''s old';
CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM base;
CREATE UNIQUE INDEX mv_id ON mv (id);
SET search_path = rt;
CREATE FUNCTION add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b';
COMMENT ON FUNCTION add(integer, integer) IS 'sums';
CREATE FUNCTION ov(x integer) RETURNS text LANGUAGE sql AS 'SELECT ''int''';
CREATE FUNCTION ov(x text) RETURNS text LANGUAGE sql AS 'SELECT ''text''';
CREATE PROCEDURE p(IN a integer, INOUT b text) LANGUAGE plpgsql AS $$ BEGIN b := b || a; END $$;
SET search_path = "tool x";
CREATE TABLE t (id INT PRIMARY KEY, v INT);
INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
CREATE SEQUENCE s;
CREATE FUNCTION w() RETURNS INT LANGUAGE SQL AS 'INSERT INTO t VALUES (100, 1) RETURNING 1';
RESET search_path;
RESET ROLE;
