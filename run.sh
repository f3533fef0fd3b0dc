#!/usr/bin/env bash
# Brings the suite up on this machine, or stops it.
#   ./run.sh         install the dependencies, build, install the runtime tree,
#                    start a private MariaDB and every built server
#   ./run.sh stop    stop the servers and the private MariaDB
#   ./run.sh status  show what runs
#
# Settings (environment):
#   SUITE_DIR        runtime tree (default ./var/suite)
#   BUILD_DIR        build folder (default ./build-suite)
#   SUITE_DB_PORT    port of the private MariaDB on 127.0.0.1 (default 13306)
#   RUN_NO_BUILD=1   use the build folder as it is: no dependencies, no build
#   SUITE_EXTRA_SERVERS  more server lines, same form as SERVERS below,
#                    separated by ";" (tests use it for their own server)
#   SUITE_WEXBIZ_PORT  port of the HTTP API service on 127.0.0.1 (default 8089)
#   SUITE_PROXY_PORT   port of its reverse proxy, the clients' HTTP address
#                    (default 8000)
#   SUITE_WEB_URL    the tenant's web server behind the proxy
#                    (default http://127.0.0.1:8088)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

SUITE_DIR=${SUITE_DIR:-$ROOT/var/suite}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-suite}
DB_PORT=${SUITE_DB_PORT:-13306}
mkdir -p "$SUITE_DIR"
SUITE_DIR=$(cd "$SUITE_DIR" && pwd)

# One line per server of the suite: executable, port, "db" when it reads the
# database settings (system.ini), and optionally the peers it links to as
# type:port:links entries separated by "," (written to edgeconnection.xml).
# Each server's issue adds its line here once the server exists. The
# watchdog starts last and stops first, so it never restarts a server that
# is on its way up or down.
WATCHDOG=vowatchdogserver
# "http" servers read the runtime tree's conf/app.conf (written below) in
# place of im_common's settings files. Clients reach the HTTP API service
# through its proxy; the service itself listens on 127.0.0.1 only.
WEXBIZ_PORT=${SUITE_WEXBIZ_PORT:-8089}
PROXY_PORT=${SUITE_PROXY_PORT:-8000}
WEB_URL=${SUITE_WEB_URL:-http://127.0.0.1:8088}
SERVERS=(
  "voorgserver 6663 db"
  "vologinserver 6661 - 4:6663:3,8:6667:3"
  "vostatusserver 6662 - 4:6663:1,7:6666:1"
  "vomessageserver 6664 db 3:6662:3,4:6663:3"
  "vofileserver 6667 db"
  "vogroupserver 6665 db"
  "vopushserver 6666 db"
  "voapiserver 6669 db 3:6662:3,4:6663:3,5:6664:3,6:6665:3,7:6666:3,8:6667:3,9:6668:3"
  "wexbiz $WEXBIZ_PORT http"
  "wexzoo $PROXY_PORT http"
  "$WATCHDOG 6668 -"
)
# Keys a server needs beyond the common ones, "key=value" separated by
# blanks. Every server of the tree shares its data folder.
declare -A SERVER_KEYS=(
  [vomessageserver]="DataPath=$SUITE_DIR/data IsZipMsgNte=0"
  [vofileserver]="DataPath=$SUITE_DIR/data/file"
  [voorgserver]="DataPath=$SUITE_DIR/data"
  [vogroupserver]="DataPath=$SUITE_DIR/data IsZipMsgNte=0"
)
# The sys_server row (id, name, type) of a server: a backend takes its
# listening port from it, and the organisation server lists it to the login
# servers (command 117). Added with the server's port when missing.
declare -A SERVER_ROWS=(
  [voorgserver]="40 OrgServer 4"
  [vostatusserver]="30 StatusServer 3"
  [vomessageserver]="50 MsgServer 5"
  [vofileserver]="FILE1 FileServer 8"
  [vogroupserver]="60 GroupServer 6"
  [vopushserver]="70 PushServer 7"
  [voapiserver]="API1 APIServer 10"
)
# The log folder of a server whose name differs from its executable.
declare -A LOG_FOLDERS=([wexbiz]=vowexbiz [wexzoo]=vowexzoo)

if [ -n "${SUITE_EXTRA_SERVERS:-}" ]; then
  IFS=';' read -r -a extra <<<"$SUITE_EXTRA_SERVERS"
  SERVERS+=("${extra[@]}")
fi

BIN=$SUITE_DIR/bin
CONF=$SUITE_DIR/im_common/conf
VAR=$SUITE_DIR/var
DB_DIR=$VAR/mariadb
DB_SOCKET=$DB_DIR/mariadbd.sock
DB_PID=$DB_DIR/mariadbd.pid
SECRETS=$VAR/secrets
# The service records of the kit: <tree>/var/services, the kit's default.
unset WEX_SERVICE_STATE_DIR WEX_SERVICE_NAME

say() { echo "run.sh: $*"; }

# A random hex text of the given byte count.
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# A secret kept in the runtime tree, readable by its owner only; made once so
# a second run keeps the same one.
secret() {
  local file=$SECRETS/$1
  if [ ! -s "$file" ]; then
    (umask 077 && mkdir -p "$SECRETS" && random_hex 16 >"$file")
  fi
  cat "$file"
}

# The built servers in start order: the watchdog after all others.
installed_servers() {
  local line exe last=""
  for line in "${SERVERS[@]}"; do
    exe=${line%% *}
    [ -x "$BIN/$exe" ] || continue
    if [ "$exe" = "$WATCHDOG" ]; then last=$line; else echo "$line"; fi
  done
  [ -n "$last" ] && echo "$last"
  return 0
}

# The service name an executable installed itself under, read from its
# service record.
service_name() {
  local exe=$1 record
  for record in "$VAR"/services/*/service.ini; do
    [ -f "$record" ] || continue
    if grep -qFx -e "CommandLine=s:$BIN/$exe" -e "CommandLine=s:\"$BIN/$exe\"" "$record"; then
      sed -n 's/^Name=s://p' "$record"
      return
    fi
  done
}

# The kit's record folder of an executable's service (its name upper-cased).
record_folder() {
  local name
  name=$(service_name "$1")
  name=${name:-$1}
  echo "$VAR/services/${name^^}"
}

# The watchdog's install-state file: every installed service the watchdog
# keeps running is listed "true". Names already listed keep their value, so
# an edit (a service set to "false") stays.
write_install_state() {
  local file=$CONF/imserver_install.conf name
  touch "$file"
  # The watchdog stops reading at an empty line: the file must end with its
  # last entry's line end and hold no empty line before new entries.
  [ -s "$file" ] && [ -n "$(tail -c1 "$file")" ] && echo >>"$file"
  for name in "$@"; do
    awk -F= -v n="$name" '$1 == n { found = 1 } END { exit !found }' "$file" ||
      echo "$name=true" >>"$file"
  done
}

db_running() {
  [ -f "$DB_PID" ] && kill -0 "$(cat "$DB_PID")" 2>/dev/null
}

# The password goes through the environment, not the command line that
# every user of the machine can read.
db_sql() {
  MYSQL_PWD=$(secret db-root) mariadb --no-defaults --socket="$DB_SOCKET" -uroot "$@"
}

start_db() {
  if db_running; then
    say "MariaDB already runs (pid $(cat "$DB_PID"))"
    return
  fi
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  mkdir -p "$DB_DIR"
  local fresh=0
  if [ ! -d "$DB_DIR/data/mysql" ]; then
    fresh=1
    mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
      --datadir="$DB_DIR/data" "${user_opt[@]}" >"$DB_DIR/install.log" 2>&1 ||
      { cat "$DB_DIR/install.log" >&2; exit 1; }
  fi
  setsid mariadbd --no-defaults --datadir="$DB_DIR/data" --socket="$DB_SOCKET" \
    --port="$DB_PORT" --bind-address=127.0.0.1 --lower_case_table_names=1 \
    --pid-file="$DB_PID" --log-error="$DB_DIR/mariadbd.err" "${user_opt[@]}" \
    </dev/null >/dev/null 2>&1 &
  if [ -n "${WEX_TEST_SERVICE_OWNER:-}" ]; then
    # Run by a test: the database ends with the test process however that
    # ends, as the servers do (the service layer ties them to it).
    local db=$!
    ( tail --pid="$WEX_TEST_SERVICE_OWNER" -f /dev/null
      grep -qF -- "--datadir=$DB_DIR/data" "/proc/$db/cmdline" 2>/dev/null && kill "$db" ) \
      </dev/null >/dev/null 2>&1 &
  fi
  local i
  for i in $(seq 1 120); do
    # An answer, even "access denied", means the server is up: ping exits 0
    # then too, so no password is needed here.
    if mariadb-admin --no-defaults --socket="$DB_SOCKET" -uroot ping >/dev/null 2>&1; then
      break
    fi
    if [ "$i" -eq 120 ]; then
      say "MariaDB did not come up; see $DB_DIR/mariadbd.err" >&2
      exit 1
    fi
    sleep 0.5
  done
  if [ "$fresh" -eq 1 ]; then
    # A fresh data folder: give root a password, make the servers' account,
    # load the schema and the demo tenant.
    mariadb --no-defaults --socket="$DB_SOCKET" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$(secret db-root)';
CREATE USER 'wex'@'127.0.0.1' IDENTIFIED BY '$(secret db-wex)';
CREATE USER 'wex'@'localhost' IDENTIFIED BY '$(secret db-wex)';
SQL
    db_sql <<SQL
CREATE DATABASE wexdb CHARACTER SET utf8mb4;
CREATE DATABASE wex_demo CHARACTER SET utf8mb4;
GRANT ALL ON wexdb.* TO 'wex'@'127.0.0.1';
GRANT ALL ON wexdb.* TO 'wex'@'localhost';
GRANT ALL ON wex_demo.* TO 'wex'@'127.0.0.1';
GRANT ALL ON wex_demo.* TO 'wex'@'localhost';
SQL
    db_sql wexdb <"$ROOT/sql/system.sql"
    db_sql wex_demo <"$ROOT/sql/tenant.sql"
    # The demo tenant's rows in the system database and its demo user, once
    # the tables exist.
    if [ -f "$ROOT/sql/demo.sql" ]; then db_sql wexdb <"$ROOT/sql/demo.sql"; fi
  fi
  demo_user
  say "MariaDB listens on 127.0.0.1:$DB_PORT (socket $DB_SOCKET, databases wexdb and wex_demo)"
}

stop_db() {
  if ! db_running; then
    say "MariaDB is not running"
    return
  fi
  local pid
  pid=$(cat "$DB_PID")
  kill "$pid"
  local i
  for i in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  say "MariaDB stopped"
}

# Settings files the servers read, written only where missing so that edits
# made to an installed tree stay.
write_settings() {
  local exe=$1 port=$2 db=$3 peers=${4:-}
  local dir=$CONF/$exe
  mkdir -p "$dir"
  if [ ! -f "$dir/$exe.conf" ]; then
    (umask 077 && printf 'LogLevel=3\nServerPort=%s\nEdgeKey=%s\n' "$port" "$(secret edge-key)" >"$dir/$exe.conf"
      local key
      for key in ${SERVER_KEYS[$exe]:-}; do printf '%s\n' "$key" >>"$dir/$exe.conf"; done)
  fi
  if [ ! -f "$dir/edgeconnection.xml" ]; then
    {
      echo '<?xml version="1.0" encoding="UTF-8"?>'
      echo '<EdgeConnections>'
      local entry type pport links n=0
      IFS=',' read -r -a entries <<<"$peers"
      for entry in "${entries[@]}"; do
        [ -z "$entry" ] && continue
        IFS=':' read -r type pport links <<<"$entry"
        n=$((n + 1))
        printf '  <EdgeConnection><type>%s</type><id>%s</id><ip>127.0.0.1</ip><port>%s</port><num>%s</num></EdgeConnection>\n' \
          "$type" "$n" "$pport" "${links:-1}"
      done
      echo '</EdgeConnections>'
    } >"$dir/edgeconnection.xml"
  fi
  if [ "$db" = "db" ] && [ ! -f "$CONF/system.ini" ]; then
    (umask 077 && printf 'DBType=mysql\nDBServer=127.0.0.1\nDBPort=%s\nDBName=wexdb\nDBUser=wex\nDBPassword=%s\nDBPoolSize=8\n' \
      "$DB_PORT" "$(secret db-wex)" >"$CONF/system.ini")
  fi
}

# conf/app.conf of the HTTP API service and its proxy: the database account,
# the demo tenant's database, the tree's data folder (the file server's
# DataPath), the admin token of /goapi and the client key of the client
# paths (secrets of the tree), the proxy's targets. Written once, readable
# by its owner only; a file written before the client key existed gets it.
write_app_conf() {
  local file=$SUITE_DIR/conf/app.conf
  if [ -f "$file" ]; then
    grep -q '^client_key *=' "$file" || add_client_key "$file"
    return 0
  fi
  mkdir -p "$SUITE_DIR/conf"
  (umask 077 && cat >"$file" <<CONF
[mysql]
mysqluser = wex
mysqlpass = $(secret db-wex)
mysqlurls = 127.0.0.1
mysqlport = $DB_PORT
mysqldb = wexdb
mysqldb_pro = wex_demo

[wexbiz]
address = 127.0.0.1
port = $WEXBIZ_PORT
log_level = 3

[auth]
admin_token = $(secret wexbiz-admin-token)
client_key = $(secret wexbiz-client-key)

[file]
data_path = $SUITE_DIR/data/file

[proxy]
api = http://127.0.0.1:$WEXBIZ_PORT
web = $WEB_URL
port = $PROXY_PORT
CONF
  )
}

# Without a client key the proxy hands the directory to anyone who reaches
# it: the key goes into the [auth] section (made when missing), the rest of
# the file stays as it is.
add_client_key() {
  local file=$1 key
  key=$(secret wexbiz-client-key)
  (umask 077 && awk -v line="client_key = $key" '
    { print }
    /^\[auth\][ \t]*$/ && !done { print line; done = 1 }
    END { if (!done) { print ""; print "[auth]"; print line } }' "$file" >"$file.new")
  mv "$file.new" "$file"
}

# The API server's administrator, "admin", whose password is
# var/secrets/api-admin; sys_admin holds only its stored form, made by the
# tree's voapiadminpwd from the secret on standard input. A row already
# there stays, so an administrator's edits survive a second run.
api_admin() {
  [ -x "$BIN/voapiserver" ] && [ -x "$BIN/voapiadminpwd" ] || return 0
  local stored
  secret api-admin >/dev/null
  stored=$("$BIN/voapiadminpwd" <"$SECRETS/api-admin")
  db_sql wexdb <<SQL
INSERT INTO sys_admin (USER_ID, USER_LOGIN, USER_NAME, USER_PWD)
  SELECT 'ADMIN1', 'admin', 'Administrator', '$stored' FROM DUAL
  WHERE NOT EXISTS (SELECT 1 FROM sys_admin WHERE USER_LOGIN = 'admin');
SQL
  say "voapiserver: administrator \"admin\", password in $SECRETS/api-admin"
}

# The demo users "demo" and "demo2" of tenant "demo", whose password is
# var/secrets/demo-user; hs_user holds only its SHA-256 digest. A password
# already set stays.
demo_user() {
  local digest
  digest=$(secret demo-user | tr -d '\n' | sha256sum | cut -d' ' -f1)
  db_sql wexdb -e "UPDATE wex_demo.hs_user SET USER_PWD = '$digest', USER_PWD_TYPE = 3 WHERE USER_ID IN ('DEMO1', 'DEMO2') AND USER_PWD = ''"
  say "demo users \"demo\" and \"demo2\" of tenant \"demo\", password in $SECRETS/demo-user"
}

register_server_row() {
  local exe=$1 port=$2 id name type
  [ -n "${SERVER_ROWS[$exe]:-}" ] || return 0
  read -r id name type <<<"${SERVER_ROWS[$exe]}"
  db_sql wexdb -e "INSERT IGNORE INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES ('$id', '$name', '127.0.0.1', $port, '127.0.0.1', $port, $type, 1)"
}

start_servers() {
  local lines
  lines=$(installed_servers)
  if [ -z "$lines" ]; then
    say "no server executable is built yet; nothing to start"
    return
  fi
  local exe port db peers rc name names=()
  while read -r exe port db peers; do
    if [ "$db" = "http" ]; then
      write_app_conf
    else
      write_settings "$exe" "$port" "$db" "${peers:-}"
    fi
    register_server_row "$exe" "$port"
    rc=0
    "$BIN/$exe" -install -silent || rc=$?
    # 49: the service exists already (1073), from an earlier run.
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 49 ]; then
      say "$exe: install failed with status $rc" >&2
      exit 1
    fi
    name=$(service_name "$exe")
    [ -n "$name" ] && names+=("$name")
  done <<<"$lines"
  write_install_state "${names[@]}"
  while read -r exe port rest; do
    rc=0
    "$BIN/$exe" -start -T:20000 || rc=$?
    if [ "$rc" -ne 0 ]; then
      say "$exe: start failed with status $rc; its console output:" >&2
      tail -20 "$(record_folder "$exe")/output.txt" >&2 2>/dev/null || true
      exit 1
    fi
    say "$exe listens on port $port; log under $BIN/log/${LOG_FOLDERS[$exe]:-$exe}/"
    if [ "$exe" = wexzoo ]; then
      say "clients reach the HTTP API through the proxy at http://127.0.0.1:$port/"
      say "clients send the header X-Client-Key with the key in $SECRETS/wexbiz-client-key"
    fi
  done <<<"$lines"
}

stop_servers() {
  local lines
  lines=$(installed_servers)
  if [ -z "$lines" ]; then
    say "no server is installed; nothing to stop"
    return
  fi
  local exe rest rc
  # Reverse order: a server stops before the ones it was started after.
  while read -r exe rest; do
    rc=0
    "$BIN/$exe" -stop -silent -T:20000 || rc=$?
    # 36: the service is not installed (1060).
    case $rc in
      0) say "$exe stopped" ;;
      36) say "$exe is not installed" ;;
      *) say "$exe: stop failed with status $rc" >&2; failed=1 ;;
    esac
  done < <(echo "$lines" | tac)
}

case "${1:-start}" in
  start)
    if [ -z "${RUN_NO_BUILD:-}" ]; then
      ./scripts/install-deps.sh
      cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWEX_BUILD_TESTS=OFF -DWEX_BUILD_BENCH=OFF
      cmake --build "$BUILD_DIR" -j "$(nproc)"
    fi
    cmake --install "$BUILD_DIR" --prefix "$SUITE_DIR" >/dev/null
    mkdir -p "$SUITE_DIR/data/file" "$CONF"
    say "runtime tree installed under $SUITE_DIR"
    start_db
    api_admin
    start_servers
    say "up. Stop with: ./run.sh stop"
    ;;
  stop)
    failed=0
    stop_servers
    stop_db
    exit "$failed"
    ;;
  status)
    if db_running; then say "MariaDB runs (pid $(cat "$DB_PID"))"; else say "MariaDB is not running"; fi
    installed_servers | while read -r exe port rest; do
      pidfile=$(record_folder "$exe")/pid
      if [ -f "$pidfile" ] && kill -0 "$(cut -d' ' -f1 "$pidfile")" 2>/dev/null; then
        say "$exe runs (pid $(cut -d' ' -f1 "$pidfile"), port $port)"
      else
        say "$exe is not running"
      fi
    done
    ;;
  *)
    echo "usage: $0 [start|stop|status]" >&2
    exit 2
    ;;
esac
