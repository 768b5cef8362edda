CREATE DATABASE shop;
USE shop;
CREATE TABLE customer (
  id INT PRIMARY KEY AUTO_INCREMENT,
  name VARCHAR(100) NOT NULL COMMENT 'full name; as typed',
  note TEXT,
  balance DECIMAL(12,2) DEFAULT 0
) COMMENT='people who buy -- things';
CREATE TABLE audit_log (
  id INT PRIMARY KEY AUTO_INCREMENT,
  customer_id INT,
  action VARCHAR(20),
  at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO customer (name, note, balance) VALUES
 ('O''Brien', 'likes ; semicolons', 10.5),
 ('back\\slash', 'ends with backslash \\', 0),
 ('新しい客', 'comment-like -- text /* not a comment */', 3),
 ('Begin End', 'DELIMITER ;; inside text', 7),
 ('dollar', '$$ and # hash', 1);
DELIMITER ;;
CREATE TRIGGER customer_ai AFTER INSERT ON customer FOR EACH ROW
BEGIN
  INSERT INTO audit_log (customer_id, action) VALUES (NEW.id, 'insert');
  IF NEW.balance < 0 THEN
    SET @neg = 1;
  END IF;
END;;
CREATE TRIGGER customer_bu BEFORE UPDATE ON customer FOR EACH ROW
BEGIN
  IF NEW.balance < 0 THEN
    SET NEW.balance = 0;
  END IF;
END;;
CREATE PROCEDURE add_balance(IN cid INT, IN amount DECIMAL(12,2))
BEGIN
  DECLARE done INT DEFAULT 0;
  -- a comment inside the body; with a semicolon
  UPDATE customer SET balance = balance + amount WHERE id = cid;
  WHILE done < 3 DO
    SET done = done + 1;
  END WHILE;
  SELECT CASE WHEN amount > 100 THEN 'big' ELSE 'small' END AS size;
END;;
CREATE FUNCTION balance_of(cid INT) RETURNS DECIMAL(12,2)
READS SQL DATA
BEGIN
  DECLARE b DECIMAL(12,2);
  SELECT balance INTO b FROM customer WHERE id = cid;
  RETURN IFNULL(b, 0);
END;;
DELIMITER ;
CREATE VIEW rich AS SELECT id, name FROM customer WHERE balance > 5;
