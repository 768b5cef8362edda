CREATE TABLE customer (
  id serial PRIMARY KEY,
  name text NOT NULL,
  note text,
  balance numeric(12,2) DEFAULT 0
);
COMMENT ON TABLE customer IS 'people; who buy -- things';
CREATE TABLE audit_log (id serial PRIMARY KEY, customer_id int, action text, at timestamptz DEFAULT now());
CREATE FUNCTION log_insert() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  -- keep a trace; one row per insert
  INSERT INTO audit_log (customer_id, action) VALUES (NEW.id, 'insert');
  IF NEW.balance < 0 THEN
    RAISE NOTICE 'negative balance for %', NEW.name;
  END IF;
  RETURN NEW;
END;
$$;
CREATE FUNCTION add_one(a integer) RETURNS integer LANGUAGE sql IMMUTABLE AS $$SELECT a + 1; $$;
CREATE FUNCTION classify(b numeric) RETURNS text LANGUAGE plpgsql AS $function$
DECLARE r text;
BEGIN
  r := CASE WHEN b > 100 THEN 'big' ELSE 'small' END;
  LOOP
    EXIT;
  END LOOP;
  RETURN r;
END;
$function$;
CREATE PROCEDURE reset_balance(cid integer) LANGUAGE plpgsql AS $procedure$
BEGIN
  UPDATE customer SET balance = 0 WHERE id = cid;
  COMMIT;
END;
$procedure$;
CREATE TRIGGER customer_ai AFTER INSERT ON customer FOR EACH ROW EXECUTE FUNCTION log_insert();
CREATE VIEW rich AS SELECT id, name, CASE WHEN balance > 5 THEN 'yes' ELSE 'no' END AS rich FROM customer;
INSERT INTO customer (name, note, balance) VALUES
 ('O''Brien', 'likes ; semicolons', 10.5),
 ('新しい客', 'comment-like -- text /* not a comment */', 3),
 ('Begin End', 'BEGIN; not a block', 7),
 ('dollar', '$$ and # hash', 1);
CREATE FUNCTION money_sign() RETURNS text LANGUAGE sql AS $f$SELECT '$$'::text; SELECT 'x'::text$f$;
INSERT INTO customer (name, note, balance) VALUES ('windows', 'C:\', 2), ('quote', 'it''s; -- fine', 0);
DO $$ BEGIN RAISE NOTICE 'hello'; END $$;
