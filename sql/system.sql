-- The system database: tenants, servers, settings, administrators and the
-- other tables every server shares. MySQL dialect, ids VARCHAR(64),
-- microsecond times BIGINT, flags and types INT, long texts TEXT.
-- Each issue that reads or writes a system table adds it here.
--
-- The database server runs with lower_case_table_names=1, so a table name
-- reaches the same table in either case (sys_saas and SYS_SAAS are one).
--
-- The tables use a case-insensitive collation: servers keep tenant and
-- server ids upper-cased in their caches and look rows up with such ids,
-- which must find the row however its id was written. For the same reason
-- an id is one key whatever its case.
--
-- The administration writes these tables, the servers only read them.
-- Loading this file twice is harmless: every table is created only when it
-- is missing, and the file holds no rows.

-- Tenants. SAAS_DBNAME names the tenant database (letters, digits and _).
-- SAAS_STATUS 1 marks an active tenant.
CREATE TABLE IF NOT EXISTS sys_saas (
  SAAS_ID          VARCHAR(64)  NOT NULL,
  SAAS_NAME        VARCHAR(128) NOT NULL DEFAULT '',
  SAAS_DBNAME      VARCHAR(64)  NOT NULL DEFAULT '',
  SAAS_DESC        VARCHAR(512) NOT NULL DEFAULT '',
  SAAS_CREATE_DATE BIGINT       NOT NULL DEFAULT 0,
  ORG_CONTACT      VARCHAR(128) NOT NULL DEFAULT '',
  ORG_PHONE        VARCHAR(64)  NOT NULL DEFAULT '',
  ORG_ADDRESS      VARCHAR(255) NOT NULL DEFAULT '',
  ORG_FAX          VARCHAR(64)  NOT NULL DEFAULT '',
  ORG_POSTCODE     VARCHAR(32)  NOT NULL DEFAULT '',
  SAAS_SHOWNAME    VARCHAR(128) NOT NULL DEFAULT '',
  SAAS_STATUS      INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (SAAS_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Server instances of the installation. SERVER_TYPE is the server-type
-- number (2 login, 3 status, 4 organisation, 5 message, 6 group, 7 push,
-- 8 file, 9 watchdog, 10 API). Servers announce and listen on SERVER_LOCALIP and
-- SERVER_LOCALPORT, SERVER_IP and SERVER_PORT are the outer address.
-- SERVER_STATUS 1 marks an active server.
CREATE TABLE IF NOT EXISTS sys_server (
  SERVER_ID        VARCHAR(64)  NOT NULL,
  SERVER_NAME      VARCHAR(128) NOT NULL DEFAULT '',
  SERVER_IP        VARCHAR(255) NOT NULL DEFAULT '',
  SERVER_PORT      INT          NOT NULL DEFAULT 0,
  SERVER_LOCALIP   VARCHAR(255) NOT NULL DEFAULT '',
  SERVER_LOCALPORT INT          NOT NULL DEFAULT 0,
  SERVER_TYPE      INT          NOT NULL DEFAULT 0,
  SERVER_STATUS    INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (SERVER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The login servers that serve each tenant, SERVER_IS_MAST 1 for the
-- master among them.
CREATE TABLE IF NOT EXISTS sys_saas_server (
  SAAS_ID          VARCHAR(64)  NOT NULL,
  LOGIN_SERVER_ID  VARCHAR(64)  NOT NULL,
  SERVER_IS_MAST   INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (SAAS_ID, LOGIN_SERVER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- How server instances relate: the server SERVER_ID (of type SERVER_TYPE)
-- belongs to the parent server P_SERVER_ID (of type P_SERVER_TYPE),
-- SERVER_IS_MAST 1 when it is the master of its kind there.
CREATE TABLE IF NOT EXISTS sys_server_relation (
  SERVER_ID        VARCHAR(64)  NOT NULL,
  SERVER_TYPE      INT          NOT NULL DEFAULT 0,
  P_SERVER_ID      VARCHAR(64)  NOT NULL,
  P_SERVER_TYPE    INT          NOT NULL DEFAULT 0,
  SERVER_IS_MAST   INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (P_SERVER_ID, SERVER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- System settings, one row per setting. CFG_TYPE system holds the settings
-- of the whole installation (webserver, webserver_inner, sms_url,
-- server_map, server_area, msg_encrypt_key kept enciphered), CFG_DATA may
-- be a JSON document. CFG_STATUS 1 marks an active setting.
CREATE TABLE IF NOT EXISTS sys_config (
  CFG_ID           VARCHAR(64)  NOT NULL,
  CFG_NAME         VARCHAR(128) NOT NULL DEFAULT '',
  CFG_DATA         TEXT         NULL,
  CFG_TYPE         VARCHAR(64)  NOT NULL DEFAULT '',
  CFG_STATUS       INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (CFG_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Administrators whom the API server lets call the system. USER_LOGIN is
-- matched exactly by the API server itself, so it carries no unique key.
CREATE TABLE IF NOT EXISTS sys_admin (
  USER_ID          VARCHAR(64)  NOT NULL,
  USER_LOGIN       VARCHAR(128) NOT NULL DEFAULT '',
  USER_NAME        VARCHAR(128) NOT NULL DEFAULT '',
  USER_PWD         VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (USER_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- HTTP endpoints that the organisation server posts to every Task_Period
-- minutes. Every [saas_id] in Task_Target is replaced by the SAAS_ID of the
-- row, only Task_Target_Type http is run. Task_Status 1 marks an active
-- task.
CREATE TABLE IF NOT EXISTS sys_time_task (
  Task_ID          VARCHAR(64)   NOT NULL,
  Task_Name        VARCHAR(128)  NOT NULL DEFAULT '',
  Task_Period      INT           NOT NULL DEFAULT 30,
  Task_Target      VARCHAR(1024) NOT NULL DEFAULT '',
  Task_Target_Type VARCHAR(32)   NOT NULL DEFAULT 'http',
  Task_Create_Time BIGINT        NOT NULL DEFAULT 0,
  SAAS_ID          VARCHAR(64)   NOT NULL DEFAULT '',
  Task_Status      INT           NOT NULL DEFAULT 1,
  PRIMARY KEY (Task_ID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Applications that may ask for access tokens. The one row with
-- app_is_system 1 and app_status 1 is the system application, whose id
-- and secret the organisation server loads.
CREATE TABLE IF NOT EXISTS oauth_client (
  app_id           VARCHAR(64)  NOT NULL,
  app_secret       VARCHAR(255) NOT NULL DEFAULT '',
  app_is_system    INT          NOT NULL DEFAULT 0,
  app_status       INT          NOT NULL DEFAULT 1,
  PRIMARY KEY (app_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
