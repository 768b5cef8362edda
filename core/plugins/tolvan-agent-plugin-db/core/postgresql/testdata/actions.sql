-- The table actions tests' fixture, run as the superuser in the database
-- "tolvan" before each test: schema act, owned by the ordinary role.
DROP SCHEMA IF EXISTS act CASCADE;
CREATE SCHEMA act AUTHORIZATION tolvan;
SET ROLE tolvan;
SET search_path = act;
CREATE TABLE parent (id int PRIMARY KEY, v text);
CREATE TABLE child (id int PRIMARY KEY, pid int CONSTRAINT child_parent REFERENCES parent (id));
CREATE TABLE c (id int);
CREATE VIEW pv AS SELECT * FROM parent;
CREATE TABLE idt (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text DEFAULT 'dflt', b bytea);
CREATE TABLE "o""rders" (id int);
INSERT INTO parent VALUES (1, 'a'), (2, 'b');
INSERT INTO child VALUES (10, 1), (11, 2);
INSERT INTO c VALUES (1), (2), (3);
RESET search_path;
RESET ROLE;
