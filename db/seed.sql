-- Seed data for tests and the demo: two sites, five hives, the usual topics, roles and staff.
-- Synchronised tables (protected.*) are normally loaded by the central server; loading them here
-- lets the alerts database work on its own.

INSERT INTO protected.topics (name, sms_delivery) VALUES
  ('critical', true),
  ('warning', true),
  ('info', false),
  ('maintenance', false);

INSERT INTO protected.hives (id, name, timezone, location) VALUES
  ('3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161', 'Fargo North 1', 'America/Chicago', 'Fargo'),
  ('7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d', 'Fargo North 2', 'America/Chicago', 'Fargo'),
  ('b2c3d4e5-f607-4819-a2b3-c4d5e6f70819', 'Berlin Dach', 'Europe/Berlin', 'Berlin'),
  ('c0ffee00-1234-4abc-8def-0123456789ab', 'Berlin Garten', NULL, 'Berlin'),
  ('d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6', 'Test Rig', 'Mars/Olympus_Mons', 'Lab');

INSERT INTO protected.error_codes (code, level) VALUES
  ('E101', 'critical'),  -- brood chamber temperature out of range
  ('E102', 'critical'),  -- hive tipped over
  ('E205', 'warning'),   -- weight dropped sharply (swarming)
  ('E207', 'warning'),   -- battery low
  ('E300', 'info'),      -- lid opened
  ('M001', 'maintenance');

INSERT INTO protected.roles (title, topics, active, can_ack) VALUES
  ('Beekeeper', '{critical,warning}', true, true),
  ('Site Manager', '{critical,warning,info}', true, true),
  ('Observer', '{info,warning}', true, false),
  ('Technician', '{maintenance,critical}', true, true),
  ('Retired', '{critical}', false, false);

INSERT INTO public.employees (id, last_name, first_name, country_code, phone, active, can_ack, initialized) VALUES
  ('0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b', 'Lindqvist', 'Maja', '+1', '7015550101', true, true, true),
  ('1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', 'Okafor', 'Chidi', '+1', '7015550102', true, true, true),
  ('2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e', 'Schneider', 'Jonas', '+49', '1715550103', true, true, false),
  ('3c4d5e6f-7a8b-4c9d-0e1f-2a3b4c5d6e7f', 'Weber', 'Anna', '+49', '1715550104', true, false, true),
  ('4d5e6f7a-8b9c-4d0e-1f2a-3b4c5d6e7f80', 'Nguyen', 'Linh', '+1', '7015550105', false, true, true)
ON CONFLICT DO NOTHING;

INSERT INTO protected.employee_map (employee_id, role, scope, target) VALUES
  ('0e5f2c1a-8b3d-4f6e-9a7b-1c2d3e4f5a6b', 'Beekeeper', 'location', 'Fargo'),
  ('1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', 'Site Manager', 'all', ''),
  ('2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e', 'Beekeeper', 'location', 'Berlin'),
  ('3c4d5e6f-7a8b-4c9d-0e1f-2a3b4c5d6e7f', 'Observer', 'hive', 'Berlin Dach'),
  ('4d5e6f7a-8b9c-4d0e-1f2a-3b4c5d6e7f80', 'Technician', 'all', '');

INSERT INTO public.error_code_dev (hive_id, code, level, active) VALUES
  ('d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6', 'E101', 'maintenance', true),
  ('d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6', 'E205', 'info', false)
ON CONFLICT DO NOTHING;
