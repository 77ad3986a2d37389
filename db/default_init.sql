-- Default database: the client records each of its starts here; nothing else goes to it.
CREATE TABLE IF NOT EXISTS public.client_starts (
  started timestamptz NOT NULL DEFAULT now(),
  db_user text NOT NULL DEFAULT current_user
);
INSERT INTO public.client_starts DEFAULT VALUES;
