-- The servers of the suite that ./run.sh starts on this machine, as the
-- organisation server lists them to the login servers (command 117, which
-- gives out the local address and port). Loaded on every start, so a row
-- stays as written here.
INSERT INTO sys_server
  (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS)
VALUES
  ('30', 'StatusServer', '127.0.0.1', 6662, '127.0.0.1', 6662, 3, 1),
  ('70', 'PushServer', '127.0.0.1', 6666, '127.0.0.1', 6666, 7, 1)
ON DUPLICATE KEY UPDATE
  SERVER_NAME = VALUES(SERVER_NAME), SERVER_IP = VALUES(SERVER_IP), SERVER_PORT = VALUES(SERVER_PORT),
  SERVER_LOCALIP = VALUES(SERVER_LOCALIP), SERVER_LOCALPORT = VALUES(SERVER_LOCALPORT),
  SERVER_TYPE = VALUES(SERVER_TYPE), SERVER_STATUS = VALUES(SERVER_STATUS);
