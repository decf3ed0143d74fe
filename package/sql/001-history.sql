-- The job history of a production line: every record of every station's history.jsonl, one row
-- each. tolvar applies this file itself, once, the first time a station sends its history to an
-- empty database (in one transaction, under an advisory lock, and notes it in tolvar_schema).

-- This database, as the stations know it: they note what they have sent to which database by
-- this id, so a database made anew at the same address is sent everything again.
CREATE TABLE tolvar_database (
    id      uuid PRIMARY KEY,
    created timestamptz NOT NULL DEFAULT now()
);
INSERT INTO tolvar_database (id) VALUES (gen_random_uuid());

-- One row per record. A job has an end record, and from tolvar versions that write them a start
-- record too (written before the job first changed the device); both carry the job's id. The
-- columns are taken from the record for queries and indexes; `line` is the record as its station
-- wrote it, every key included.
CREATE TABLE tolvar_history (
    job_id          uuid        NOT NULL,
    record          text        NOT NULL,       -- 'start' or 'end'
    station         text,                       -- null: a job run by hand, outside a station
    host            text,
    command         text        NOT NULL,       -- 'install', 'flash', 'pd update', 'erase', 'reset'
    started         timestamptz,
    ended           timestamptz,
    hub_instance    bigint,
    hw_id           text,                       -- the board's hardware identifier
    hub_path        text,
    package_name    text,
    package_version text,
    outcome         text,                       -- 'done', 'device-fault', 'interrupted', ...
    exit_code       integer,
    proof           text,                       -- 'default' or 'thorough'; null: no bank proven
    tool_version    text,
    library_version text,
    message         text,
    line            jsonb       NOT NULL,
    received        timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (job_id, record)
);
CREATE INDEX tolvar_history_started ON tolvar_history (started);
CREATE INDEX tolvar_history_station_started ON tolvar_history (station, started);
CREATE INDEX tolvar_history_hw_id ON tolvar_history (hw_id);

-- One row per job: its end record, or the start record of a job that wrote none (it was killed,
-- or the power failed, after it started to change the device; or it is still running).
CREATE VIEW tolvar_jobs AS
    SELECT DISTINCT ON (job_id)
           job_id, station, host, command, started, ended, hub_instance, hw_id, hub_path,
           package_name, package_version,
           CASE WHEN record = 'start' THEN 'interrupted (no end recorded)' ELSE outcome END AS outcome,
           exit_code, proof, tool_version, library_version, message, ended - started AS duration, line
    FROM tolvar_history
    ORDER BY job_id, (record = 'end') DESC;
