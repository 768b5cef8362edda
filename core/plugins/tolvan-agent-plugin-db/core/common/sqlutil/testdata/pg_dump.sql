--
-- PostgreSQL database dump
--

\restrict 7HEY72NKDhxSI2qBjGr03AANZMmMgQgHqWdYuPC5wgAY0jOmLY9vH3ITGimO9xj

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: add_one(integer); Type: FUNCTION; Schema: public; Owner: postgres
--

CREATE FUNCTION public.add_one(a integer) RETURNS integer
    LANGUAGE sql IMMUTABLE
    AS $$SELECT a + 1; $$;


ALTER FUNCTION public.add_one(a integer) OWNER TO postgres;

--
-- Name: classify(numeric); Type: FUNCTION; Schema: public; Owner: postgres
--

CREATE FUNCTION public.classify(b numeric) RETURNS text
    LANGUAGE plpgsql
    AS $$
DECLARE r text;
BEGIN
  r := CASE WHEN b > 100 THEN 'big' ELSE 'small' END;
  LOOP
    EXIT;
  END LOOP;
  RETURN r;
END;
$$;


ALTER FUNCTION public.classify(b numeric) OWNER TO postgres;

--
-- Name: log_insert(); Type: FUNCTION; Schema: public; Owner: postgres
--

CREATE FUNCTION public.log_insert() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
  -- keep a trace; one row per insert
  INSERT INTO audit_log (customer_id, action) VALUES (NEW.id, 'insert');
  IF NEW.balance < 0 THEN
    RAISE NOTICE 'negative balance for %', NEW.name;
  END IF;
  RETURN NEW;
END;
$$;


ALTER FUNCTION public.log_insert() OWNER TO postgres;

--
-- Name: money_sign(); Type: FUNCTION; Schema: public; Owner: postgres
--

CREATE FUNCTION public.money_sign() RETURNS text
    LANGUAGE sql
    AS $_$SELECT '$$'::text; SELECT 'x'::text$_$;


ALTER FUNCTION public.money_sign() OWNER TO postgres;

--
-- Name: reset_balance(integer); Type: PROCEDURE; Schema: public; Owner: postgres
--

CREATE PROCEDURE public.reset_balance(IN cid integer)
    LANGUAGE plpgsql
    AS $$
BEGIN
  UPDATE customer SET balance = 0 WHERE id = cid;
  COMMIT;
END;
$$;


ALTER PROCEDURE public.reset_balance(IN cid integer) OWNER TO postgres;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: audit_log; Type: TABLE; Schema: public; Owner: postgres
--

CREATE TABLE public.audit_log (
    id integer NOT NULL,
    customer_id integer,
    action text,
    at timestamp with time zone DEFAULT now()
);


ALTER TABLE public.audit_log OWNER TO postgres;

--
-- Name: audit_log_id_seq; Type: SEQUENCE; Schema: public; Owner: postgres
--

CREATE SEQUENCE public.audit_log_id_seq
    AS integer
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


ALTER TABLE public.audit_log_id_seq OWNER TO postgres;

--
-- Name: audit_log_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: postgres
--

ALTER SEQUENCE public.audit_log_id_seq OWNED BY public.audit_log.id;


--
-- Name: customer; Type: TABLE; Schema: public; Owner: postgres
--

CREATE TABLE public.customer (
    id integer NOT NULL,
    name text NOT NULL,
    note text,
    balance numeric(12,2) DEFAULT 0
);


ALTER TABLE public.customer OWNER TO postgres;

--
-- Name: TABLE customer; Type: COMMENT; Schema: public; Owner: postgres
--

COMMENT ON TABLE public.customer IS 'people; who buy -- things';


--
-- Name: customer_id_seq; Type: SEQUENCE; Schema: public; Owner: postgres
--

CREATE SEQUENCE public.customer_id_seq
    AS integer
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


ALTER TABLE public.customer_id_seq OWNER TO postgres;

--
-- Name: customer_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: postgres
--

ALTER SEQUENCE public.customer_id_seq OWNED BY public.customer.id;


--
-- Name: rich; Type: VIEW; Schema: public; Owner: postgres
--

CREATE VIEW public.rich AS
 SELECT customer.id,
    customer.name,
        CASE
            WHEN (customer.balance > (5)::numeric) THEN 'yes'::text
            ELSE 'no'::text
        END AS rich
   FROM public.customer;


ALTER TABLE public.rich OWNER TO postgres;

--
-- Name: audit_log id; Type: DEFAULT; Schema: public; Owner: postgres
--

ALTER TABLE ONLY public.audit_log ALTER COLUMN id SET DEFAULT nextval('public.audit_log_id_seq'::regclass);


--
-- Name: customer id; Type: DEFAULT; Schema: public; Owner: postgres
--

ALTER TABLE ONLY public.customer ALTER COLUMN id SET DEFAULT nextval('public.customer_id_seq'::regclass);


--
-- Data for Name: audit_log; Type: TABLE DATA; Schema: public; Owner: postgres
--

INSERT INTO public.audit_log VALUES (1, 1, 'insert', '2026-12-15 18:38:18.261769+00');
INSERT INTO public.audit_log VALUES (2, 2, 'insert', '2026-12-15 18:38:18.261769+00');
INSERT INTO public.audit_log VALUES (3, 3, 'insert', '2026-12-15 18:38:18.261769+00');
INSERT INTO public.audit_log VALUES (4, 4, 'insert', '2026-12-15 18:38:18.261769+00');
INSERT INTO public.audit_log VALUES (5, 5, 'insert', '2026-12-15 18:56:07.150247+00');
INSERT INTO public.audit_log VALUES (6, 6, 'insert', '2026-12-15 18:56:07.150247+00');


--
-- Data for Name: customer; Type: TABLE DATA; Schema: public; Owner: postgres
--

INSERT INTO public.customer VALUES (1, 'O''Brien', 'likes ; semicolons', 10.50);
INSERT INTO public.customer VALUES (2, '新しい客', 'comment-like -- text /* not a comment */', 3.00);
INSERT INTO public.customer VALUES (3, 'Begin End', 'BEGIN; not a block', 7.00);
INSERT INTO public.customer VALUES (4, 'dollar', '$$ and # hash', 1.00);
INSERT INTO public.customer VALUES (5, 'windows', 'C:\', 2.00);
INSERT INTO public.customer VALUES (6, 'quote', 'it''s; -- fine', 0.00);


--
-- Name: audit_log_id_seq; Type: SEQUENCE SET; Schema: public; Owner: postgres
--

SELECT pg_catalog.setval('public.audit_log_id_seq', 6, true);


--
-- Name: customer_id_seq; Type: SEQUENCE SET; Schema: public; Owner: postgres
--

SELECT pg_catalog.setval('public.customer_id_seq', 6, true);


--
-- Name: audit_log audit_log_pkey; Type: CONSTRAINT; Schema: public; Owner: postgres
--

ALTER TABLE ONLY public.audit_log
    ADD CONSTRAINT audit_log_pkey PRIMARY KEY (id);


--
-- Name: customer customer_pkey; Type: CONSTRAINT; Schema: public; Owner: postgres
--

ALTER TABLE ONLY public.customer
    ADD CONSTRAINT customer_pkey PRIMARY KEY (id);


--
-- Name: customer customer_ai; Type: TRIGGER; Schema: public; Owner: postgres
--

CREATE TRIGGER customer_ai AFTER INSERT ON public.customer FOR EACH ROW EXECUTE FUNCTION public.log_insert();


--
-- PostgreSQL database dump complete
--

\unrestrict 7HEY72NKDhxSI2qBjGr03AANZMmMgQgHqWdYuPC5wgAY0jOmLY9vH3ITGimO9xj

