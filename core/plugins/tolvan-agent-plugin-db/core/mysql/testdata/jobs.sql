-- The job channels' fixture: two databases to export and copy from, one to
-- copy into. The same trigger and function names in both source databases
-- show that each lands in its own.
DROP DATABASE IF EXISTS shop;
DROP DATABASE IF EXISTS shop2;
DROP DATABASE IF EXISTS copy;
DROP DATABASE IF EXISTS `sh``op`;
DROP DATABASE IF EXISTS mt_db;
CREATE DATABASE `sh``op`;
CREATE DATABASE shop CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE DATABASE shop2 CHARACTER SET latin1 COLLATE latin1_swedish_ci;
CREATE DATABASE copy CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SET NAMES utf8mb4;
-- The sequence tables need a current database.
USE shop;
CREATE TABLE shop.t (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(40) NOT NULL DEFAULT '' COMMENT 'who''s',
  price DECIMAL(10,2) DEFAULT 1.50,
  data BLOB,
  flags BIT(3) DEFAULT b'101',
  made DATETIME(3) DEFAULT NULL,
  kind ENUM('a','b''c') DEFAULT 'a',
  v INT AS (id + 1) VIRTUAL,
  PRIMARY KEY (id),
  KEY k_name (name)
) ENGINE=InnoDB COMMENT 'things';
INSERT INTO shop.t (name, price, data, flags, made, kind) VALUES
  ('客户 O''Brien \\ "q" 🍣', 12.34, UNHEX('00FF275C220A'), b'101', '2024-01-02 03:04:05.678', 'b''c'),
  ('', NULL, NULL, NULL, NULL, NULL),
  ('line\nbreak\ttab', -0.5, REPEAT('x', 300), b'000', '1999-12-31 23:59:59.999', 'a');
CREATE TABLE shop.p (id INT PRIMARY KEY, g GEOMETRY, pt POINT NOT NULL, label VARCHAR(10));
INSERT INTO shop.p VALUES
  (1, ST_GeomFromText('LINESTRING(0 0,1 1,2 5)'), ST_GeomFromText('POINT(1 2)'), 'a'),
  (2, NULL, ST_GeomFromText('POINT(-0.5 3.25)'), NULL),
  (3, ST_GeomFromText('POLYGON((0 0,4 0,4 4,0 0))'), ST_GeomFromText('POINT(0 0)'), 'c');
CREATE TABLE shop.orders (id INT PRIMARY KEY, pid INT, qty INT NOT NULL DEFAULT 0, note VARCHAR(20),
  CONSTRAINT fk_orders_p FOREIGN KEY (pid) REFERENCES shop.p (id) ON DELETE CASCADE);
INSERT INTO shop.orders VALUES (1, 1, 2, 'x'), (2, 3, 5, NULL);
DELIMITER //
CREATE TRIGGER shop.t_bi BEFORE INSERT ON shop.orders FOR EACH ROW BEGIN
  SET NEW.qty = NEW.qty + 1;
  SET NEW.note = COALESCE(NEW.note, 'auto');
END//
CREATE FUNCTION shop.orders_total(a INT, b VARCHAR(20)) RETURNS int DETERMINISTIC
RETURN a + LENGTH(b)//
CREATE FUNCTION shop.f() RETURNS int DETERMINISTIC RETURN 1//
CREATE PROCEDURE shop.pr(IN a INT, OUT b VARCHAR(10)) BEGIN SET b = CONCAT('v', a); END//
DELIMITER ;
CREATE VIEW shop.v_orders AS SELECT o.id, o.qty, p.label FROM shop.orders o JOIN shop.p p ON p.id = o.pid;
CREATE TABLE shop.k (id INT PRIMARY KEY, v VARCHAR(20), n INT);
INSERT INTO shop.k SELECT seq, CONCAT('v', seq), seq * 3 FROM seq_1_to_500;
-- Scratch tables of the request methods' run.
CREATE TABLE shop.mt_k (id INT PRIMARY KEY, v VARCHAR(10));
INSERT INTO shop.mt_k VALUES (1, 'a'), (2, 'b');
CREATE TABLE shop.mt_r (x INT);
CREATE TABLE shop2.t (id INT PRIMARY KEY, s VARCHAR(10));
INSERT INTO shop2.t VALUES (1, 'one'), (2, 'two');
CREATE TRIGGER shop2.t_bi BEFORE INSERT ON shop2.t FOR EACH ROW SET NEW.s = UPPER(NEW.s);
CREATE FUNCTION shop2.f() RETURNS int DETERMINISTIC RETURN 2;
CREATE VIEW shop2.v AS SELECT id FROM shop2.t;
CREATE TABLE shop.ch (id INT PRIMARY KEY, a VARCHAR(10) NOT NULL DEFAULT 'x' COMMENT 'the a', b INT DEFAULT 5,
  KEY kb (b)) COMMENT 'changed';
-- The copy target: a table to change by a structure sync, k partly in step.
CREATE TABLE copy.ch (id INT PRIMARY KEY, a INT, old INT, KEY kold (old));
INSERT INTO copy.ch VALUES (1, 2, 3);
CREATE TABLE copy.k (id INT PRIMARY KEY, v VARCHAR(20), n INT);
INSERT INTO copy.k SELECT seq, CONCAT('v', seq), IF(seq % 10 = 0, 0, seq * 3) FROM seq_250_to_600;
CREATE TABLE copy.orders (id INT PRIMARY KEY, old INT, qty BIGINT);
CREATE TABLE copy.`o``rders` (`x``y` INT, `note 'q'` VARCHAR(10));
INSERT INTO copy.`o``rders` VALUES (1, 'a''b'), (2, NULL);
GRANT ALL ON *.* TO 'tolvan'@'%';
