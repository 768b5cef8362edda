-- The catalogue fixture of the MySQL tab's tests.
DROP DATABASE IF EXISTS shop;
CREATE DATABASE shop CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE TABLE shop.t (
  a INT(10) UNSIGNED ZEROFILL NOT NULL COMMENT 'first',
  b VARCHAR(20) NOT NULL,
  price DECIMAL(20,6) DEFAULT 1.5,
  updated DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  kind ENUM('','a','b''c','x'',''y') NOT NULL DEFAULT '',
  v INT AS (a + 1) VIRTUAL,
  s INT AS (a * 2) STORED,
  flags BIT(3) DEFAULT b'101',
  data MEDIUMBLOB,
  pos POINT,
  latin VARCHAR(10) CHARACTER SET latin1 DEFAULT 'it''s',
  note VARCHAR(10) NULL,
  PRIMARY KEY (b, a)
) ENGINE=InnoDB;
INSERT INTO shop.t (a, b, price, updated, kind, flags, data, pos, latin, note) VALUES
  (1, 'png', 12.345678, '2024-01-02 03:04:05.678', 'x'',''y', b'101',
   UNHEX('89504E470D0A1A0A0000000D49484452000000010000000108060000001F15C489'),
   ST_GeomFromText('POINT(1 2)', 4326), X'636166E9', NULL),
  (2, 'short', -0.5, '2024-01-02 03:04:05.000', '', b'000', REPEAT('a', 100), ST_GeomFromText('POINT(-0.1 3.25)'),
   '', 'n'),
  (3, 'long', NULL, '1999-12-31 23:59:59.999', 'b''c', NULL, REPEAT('hello text ', 6364), NULL, NULL, NULL);
CREATE TABLE shop.keyed (id INT PRIMARY KEY, name VARCHAR(10), code VARCHAR(10) NOT NULL, UNIQUE KEY (code));
CREATE TABLE shop.keyless (name VARCHAR(10), code VARCHAR(10) NOT NULL, maybe VARCHAR(10), UNIQUE KEY (code),
  UNIQUE KEY (maybe));
CREATE TABLE shop.ided (id INT PRIMARY KEY, x INT);
CREATE DATABASE noid;
CREATE TABLE noid.x (k INT PRIMARY KEY);
-- Keys and triggers of the table editor.
CREATE TABLE shop.p (x INT NOT NULL, y VARCHAR(10) NOT NULL, PRIMARY KEY (x, y));
CREATE TABLE shop.p2 (k INT PRIMARY KEY);
CREATE TABLE shop.st (
  id INT PRIMARY KEY,
  a INT,
  b VARCHAR(20),
  c INT,
  px INT,
  py VARCHAR(10),
  UNIQUE KEY uk (b(10), c DESC),
  KEY ka (a),
  CONSTRAINT fk_p FOREIGN KEY (px, py) REFERENCES shop.p (x, y) ON DELETE CASCADE ON UPDATE SET NULL,
  CONSTRAINT fk_a FOREIGN KEY (a) REFERENCES shop.p2 (k)
) COMMENT 'structure';
DELIMITER //
CREATE TRIGGER shop.st_ins BEFORE INSERT ON shop.st FOR EACH ROW BEGIN
  SET NEW.a = 1;
END//
DELIMITER ;
CREATE TRIGGER shop.st_upd BEFORE UPDATE ON shop.st FOR EACH ROW SET NEW.c = CASE WHEN NEW.a > 0 THEN 1 ELSE 2 END;
-- Names in natural order, a view and a routine.
DROP DATABASE IF EXISTS nat;
CREATE DATABASE nat;
CREATE TABLE nat.t1 (x INT);
CREATE TABLE nat.t10 (x INT);
CREATE TABLE nat.t2 (x INT);
CREATE TABLE nat.T3 (x INT);
CREATE VIEW nat.v AS SELECT x FROM nat.t1;
CREATE FUNCTION nat.f() RETURNS INT RETURN 1;
-- The table designer's round trip: the columns of t, a binary default, keys and triggers.
CREATE TABLE shop.rt (
  a INT(10) UNSIGNED ZEROFILL NOT NULL COMMENT 'first',
  b VARCHAR(20) NOT NULL,
  price DECIMAL(20,6) DEFAULT 1.5,
  whole DECIMAL(12,0) DEFAULT 7,
  updated DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  kind ENUM('','a','b''c','x'',''y') NOT NULL DEFAULT '',
  v INT AS (a + 1) VIRTUAL,
  s INT AS (a * 2) STORED,
  flags BIT(3) DEFAULT b'101',
  data MEDIUMBLOB,
  pos POINT,
  latin VARCHAR(10) CHARACTER SET latin1 DEFAULT 'it''s',
  note VARCHAR(10) NULL,
  bin BINARY(2) DEFAULT 'ab',
  px INT,
  py VARCHAR(10),
  k2 INT,
  PRIMARY KEY (b, a),
  UNIQUE KEY uk (latin(5), kind DESC),
  KEY kp (px, py),
  CONSTRAINT fk_rt_p FOREIGN KEY (px, py) REFERENCES shop.p (x, y) ON DELETE CASCADE,
  CONSTRAINT fk_rt_p2 FOREIGN KEY (k2) REFERENCES shop.p2 (k) ON UPDATE CASCADE
) COMMENT 'round trip';
DELIMITER //
CREATE TRIGGER shop.tr1 BEFORE INSERT ON shop.rt FOR EACH ROW BEGIN
  SET NEW.note = 'ins';
END//
DELIMITER ;
CREATE TRIGGER shop.tr2 BEFORE UPDATE ON shop.rt FOR EACH ROW SET NEW.note = CASE WHEN NEW.a > 1 THEN 'big' ELSE 'small' END;
-- Edited step by step by the designer's tests.
CREATE TABLE shop.ed (a INT NOT NULL, x INT, y INT, c VARCHAR(20), PRIMARY KEY (a), KEY kc (c(10)),
  CONSTRAINT fk1 FOREIGN KEY (y) REFERENCES shop.p2 (k));
CREATE TRIGGER shop.ed_tr BEFORE INSERT ON shop.ed FOR EACH ROW SET @ed_fired = 1;
CREATE TABLE shop.ai (id INT AUTO_INCREMENT PRIMARY KEY, x INT);
-- Routines and views of the editors, tables of the tree's actions, a user with few rights.
DELIMITER //
CREATE FUNCTION shop.orders_total(a INT, b VARCHAR(20)) RETURNS int COMMENT 'sums' DETERMINISTIC
RETURN a + LENGTH(b)//
CREATE PROCEDURE shop.pr(IN a INT, OUT b VARCHAR(10)) BEGIN SET b = CONCAT('v', a); END//
DELIMITER ;
CREATE TABLE shop.vt (id INT PRIMARY KEY, n INT);
CREATE ALGORITHM=MERGE VIEW shop.vm AS SELECT id, n FROM shop.vt WHERE n > 0 WITH CASCADED CHECK OPTION;
CREATE VIEW shop.v2 AS SELECT id FROM shop.vt;
CREATE TABLE shop.parent (id INT PRIMARY KEY);
CREATE TABLE shop.child (id INT, pid INT, FOREIGN KEY (pid) REFERENCES shop.parent (id));
CREATE TABLE shop.child2 (id INT, pid INT, FOREIGN KEY (pid) REFERENCES shop.parent (id));
CREATE TABLE shop.ra (x INT);
CREATE TABLE shop.`o``rders` (x INT);
INSERT INTO shop.`o``rders` VALUES (1), (2);
DROP USER IF EXISTS 'restricted'@'%';
CREATE USER 'restricted'@'%' IDENTIFIED BY 'restricted-secret-1';
GRANT SELECT, EXECUTE, ALTER ROUTINE ON shop.* TO 'restricted'@'%';
