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
