-- Alerts database: schemas, relations and functions that the alert client's statements use.
-- Run at every start of the client (its "init_script"), so every statement is idempotent.

CREATE SCHEMA IF NOT EXISTS protected;

-- Field units. Names are unique: the portal keys hives, zones and role coverage by name.
CREATE TABLE IF NOT EXISTS protected.hives (
  id       uuid PRIMARY KEY,
  name     text NOT NULL UNIQUE,
  timezone text,
  location text NOT NULL
);

-- Alert levels that roles subscribe to; sms_delivery marks the levels paged by SMS.
CREATE TABLE IF NOT EXISTS protected.topics (
  name         text PRIMARY KEY,
  sms_delivery boolean NOT NULL DEFAULT false
);

-- The level an error code stands for, for every hive.
CREATE TABLE IF NOT EXISTS protected.error_codes (
  code  text PRIMARY KEY,
  level text NOT NULL
);

CREATE TABLE IF NOT EXISTS protected.roles (
  title   text PRIMARY KEY,
  topics  text[] NOT NULL DEFAULT '{}',
  active  boolean NOT NULL DEFAULT true,
  can_ack boolean NOT NULL DEFAULT false
);

-- Which role an employee holds, and over which hives: every hive ('all'), the hives of one
-- location ('location', target = location) or one hive ('hive', target = hive name).
CREATE TABLE IF NOT EXISTS protected.employee_map (
  employee_id uuid NOT NULL,
  role        text NOT NULL,
  scope       text NOT NULL CHECK (scope IN ('all', 'location', 'hive')),
  target      text NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS protected.alerts (
  id          uuid PRIMARY KEY,
  hive_id     uuid NOT NULL,
  alert_level text NOT NULL,
  message     text NOT NULL,
  data        bytea,
  received    timestamptz NOT NULL,
  ack         boolean,
  ack_user    uuid,
  ack_time    timestamptz,
  comments    text,
  sms_code    text
);
-- The repeats of an alert: same hive, level and message. A message is text from outside of any
-- length, and a btree entry holds at most about 2,700 bytes: the index holds the message's digest,
-- never the message (an index on the message itself would refuse longer alerts whole). The index
-- of earlier versions, on the message itself, goes.
DROP INDEX IF EXISTS protected.alerts_repeats;
CREATE INDEX IF NOT EXISTS alerts_repeats_digest
  ON protected.alerts (hive_id, alert_level, md5(message), received);
CREATE INDEX IF NOT EXISTS alerts_open_codes ON protected.alerts (sms_code) WHERE ack IS NULL;
CREATE INDEX IF NOT EXISTS alerts_code_received ON protected.alerts (sms_code, received DESC);
-- The active client counts the open alerts by level every 15 s.
CREATE INDEX IF NOT EXISTS alerts_open_levels ON protected.alerts (alert_level) WHERE ack IS NOT TRUE;

CREATE TABLE IF NOT EXISTS public.employees (
  id             uuid PRIMARY KEY,
  last_name      text NOT NULL,
  first_name     text NOT NULL,
  country_code   text NOT NULL,
  phone          text NOT NULL,
  active         boolean NOT NULL DEFAULT true,
  can_ack        boolean NOT NULL DEFAULT false,
  auth_token     text,
  last_auth_time timestamptz,
  initialized    boolean NOT NULL DEFAULT false,
  UNIQUE (country_code, phone)
);
CREATE INDEX IF NOT EXISTS employees_auth_token ON public.employees (auth_token);

-- Per-hive overrides of the error-code mapping.
CREATE TABLE IF NOT EXISTS public.error_code_dev (
  hive_id uuid NOT NULL,
  code    text NOT NULL,
  level   text NOT NULL,
  active  boolean NOT NULL DEFAULT true,
  PRIMARY KEY (hive_id, code)
);

CREATE OR REPLACE VIEW public.alert_map_all AS
  SELECT employee_id, role FROM protected.employee_map WHERE scope = 'all';
CREATE OR REPLACE VIEW public.alert_map_locations AS
  SELECT employee_id, role, target AS location FROM protected.employee_map WHERE scope = 'location';
CREATE OR REPLACE VIEW public.alert_map_hives AS
  SELECT employee_id, role, target AS hive FROM protected.employee_map WHERE scope = 'hive';

-- Synchronised tables receive whole tables again and again: a row whose key is already present
-- replaces the stored one instead of failing the load.
CREATE OR REPLACE FUNCTION protected.replace_by_key() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  EXECUTE format('DELETE FROM %I.%I WHERE %I = $1.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME,
                 TG_ARGV[0], TG_ARGV[0])
    USING NEW;
  RETURN NEW;
END $$;

CREATE OR REPLACE TRIGGER hives_replace BEFORE INSERT ON protected.hives
  FOR EACH ROW EXECUTE FUNCTION protected.replace_by_key('id');
CREATE OR REPLACE TRIGGER topics_replace BEFORE INSERT ON protected.topics
  FOR EACH ROW EXECUTE FUNCTION protected.replace_by_key('name');
CREATE OR REPLACE TRIGGER error_codes_replace BEFORE INSERT ON protected.error_codes
  FOR EACH ROW EXECUTE FUNCTION protected.replace_by_key('code');
CREATE OR REPLACE TRIGGER roles_replace BEFORE INSERT ON protected.roles
  FOR EACH ROW EXECUTE FUNCTION protected.replace_by_key('title');

-- The employees to page for an alert of `level` raised by the hive whose id is `hive` (text):
-- active employees holding an active role whose topics include the level, over every hive, over
-- the hive's location, or over the hive itself. can_ack is true when the employee may acknowledge
-- and holds such a role that may; sms_delivery is the level's topic flag.
CREATE OR REPLACE FUNCTION protected.getEmpListFromHiveAlert(hive text, level text)
RETURNS TABLE (id uuid, last_name text, first_name text, country_code text, phone text,
               sms_delivery boolean, can_ack boolean)
LANGUAGE sql STABLE AS $$
  SELECT DISTINCT ON (e.id)
         e.id, e.last_name, e.first_name, e.country_code, e.phone, t.sms_delivery,
         e.can_ack AND r.can_ack
    FROM protected.hives h
    JOIN protected.topics t ON t.name = $2
    JOIN (SELECT employee_id, role, NULL::text AS location, NULL::text AS hive FROM public.alert_map_all
          UNION ALL
          SELECT employee_id, role, location, NULL FROM public.alert_map_locations
          UNION ALL
          SELECT employee_id, role, NULL, hive FROM public.alert_map_hives) m
      ON (m.location IS NULL AND m.hive IS NULL) OR m.location = h.location OR m.hive = h.name
    JOIN protected.roles r ON r.title ILIKE m.role AND r.active AND $2 = ANY (r.topics)
    JOIN public.employees e ON e.id = m.employee_id AND e.active
   WHERE h.id = $1::uuid
   ORDER BY e.id, (e.can_ack AND r.can_ack) DESC
$$;

-- Called after every table synchronisation: removes the duplicate role assignments that loading
-- the same assignments again leaves behind, and the assignments of employees that no longer exist.
CREATE OR REPLACE FUNCTION protected.employee_map_cleanup() RETURNS void LANGUAGE sql AS $$
  DELETE FROM protected.employee_map a
   USING protected.employee_map b
   WHERE a.ctid > b.ctid
     AND a.employee_id = b.employee_id AND a.role = b.role
     AND a.scope = b.scope AND a.target = b.target;
  DELETE FROM protected.employee_map m
   WHERE NOT EXISTS (SELECT 1 FROM public.employees e WHERE e.id = m.employee_id);
$$;
