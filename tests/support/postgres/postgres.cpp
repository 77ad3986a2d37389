/*
 * Runs a private PostgreSQL server on a loopback port, from a copy of a cluster that initdb makes
 * once per user. The constructor fetches that template, starts the watchdog, copies the data,
 * launches the server and lets load() create the role and databases. exec() connects as the test
 * role, while query(), scalar(), session() and the setup statements connect as the superuser. When
 * the tests run as root, the server programs go through runuser as postgres. Failures end in
 * fail(), which throws, except where a method returns an empty value instead.
 */
#include "tests/support/postgres/postgres.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Built on first use; shared() and shutdownShared() work on this one pointer. A server still held
// at normal process exit is stopped when the static is destroyed.
std::unique_ptr<Postgres>& sharedInstance() {
  static std::unique_ptr<Postgres> p;
  return p;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test postgres: " + what); }

// Each byte gives two digits, high half first: 0x3f becomes "3f", so 16 bytes make 32 characters.
// Hex digits need no escaping in the password file or in SQL.
std::string randomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    auto c = static_cast<unsigned char>(in.get());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path);
}

// The command goes through the shell, so paths must be quoted by the caller. The number in the
// message is the raw wait status: exit code 1 shows as 256.
void run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) fail("command failed (" + std::to_string(rc) + "): " + command);
}

std::string bindir() {
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    std::array<char, 512> buf{};
    std::string out;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // pg_config can be installed without the server programs, so its answer counts only if initdb
    // is there; otherwise the usual Debian directories are tried, newest first.
    if (!out.empty() && fs::exists(out + "/initdb")) return out;
  }
  for (const char* v : {"17", "16", "15"}) {
    std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (fs::exists(d + "/initdb")) return d;
  }
  fail("no PostgreSQL server binaries found (install the postgresql package)");
}

bool asRoot() { return ::geteuid() == 0; }

// The account that owns and runs the server: "postgres" when we are root (initdb refuses root).
void serverAccount(uid_t& uid, gid_t& gid) {
  if (!asRoot()) {
    uid = ::geteuid();
    gid = ::getegid();
    return;
  }
  passwd* pw = ::getpwnam("postgres");
  if (!pw) fail("user postgres is missing");
  uid = pw->pw_uid;
  gid = pw->pw_gid;
}

// For an ordinary user this sets the owner the file already has, so callers need no case of their
// own.
void giveToServer(const std::string& path) {
  uid_t uid;
  gid_t gid;
  serverAccount(uid, gid);
  if (::chown(path.c_str(), uid, gid) != 0) fail("chown " + path);
}

// The port is free again once the socket closes, so another process may take it before the server
// binds; the constructor retries for that.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Doubles single quotes: it's becomes 'it''s'. Backslashes pass unchanged, which suits the
// server's default standard_conforming_strings.
std::string quoteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// Closes the connection on every way out of a scope, including a throw from connect() or execOn().
struct Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

void connect(Conn& c, int port, const std::string& user, const std::string& password,
             const std::string& db) {
  std::string port_text = std::to_string(port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* vals[] = {"127.0.0.1", port_text.c_str(), user.c_str(), password.c_str(), db.c_str(),
                        "disable", nullptr};
  // The two arrays run in parallel and both end in a null. c.pg is set before the status check
  // because libpq wants PQfinish even for a failed connection, and Conn then does it.
  c.pg = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c.pg) != CONNECTION_OK) fail(std::string("connect: ") + PQerrorMessage(c.pg));
  // Drops server notices, which libpq would otherwise print to stderr.
  PQsetNoticeProcessor(c.pg, [](void*, const char*) {}, nullptr);
}

void execOn(PGconn* pg, const std::string& sql) {
  // PQexec takes several statements in one string, which lets load() send whole scripts; the
  // result is that of the last one run.
  PGresult* r = PQexec(pg, sql.c_str());
  auto st = PQresultStatus(r);
  // Copied before PQclear frees the text.
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail("sql failed: " + msg + "sql: " + sql);
}

// A cluster made once by initdb and copied for every server: initdb takes seconds, a copy not.
std::string templateCluster(const std::string& bin) {
  // The effective user id is part of the name, so root and ordinary users keep separate templates.
  std::string base = "/tmp/alert-test-pgcluster-" + std::to_string(::geteuid());
  std::string lock_path = base + ".lock";
  int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // Test processes may run in parallel: the first to get the lock builds the template while the
  // others wait here, then find it ready.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail("cannot lock " + lock_path);
  if (!fs::exists(base + "/data/PG_VERSION")) {
    std::error_code ec;
    fs::remove_all(base, ec);
    // The cluster is built beside its final place and renamed when complete, so base never shows a
    // half-made one. What an interrupted build leaves here is cleared by the next.
    std::string tmp = base + ".tmp";
    fs::remove_all(tmp, ec);
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 0700);
    giveToServer(tmp);
    std::string pw = randomHex(16);
    writeFile(tmp + "/superuser.pw", pw + "\n");
    ::chmod((tmp + "/superuser.pw").c_str(), 0600);
    giveToServer(tmp + "/superuser.pw");
    // -N skips flushing to disk, which test data can do without. initdb runs as the server
    // account, so the directory and password file had to change owner first.
    std::string initdb = bin + "/initdb -N -D '" + tmp + "/data' -U postgres --pwfile='" + tmp +
                         "/superuser.pw' --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >'" + tmp +
                         "/initdb.log' 2>&1";
    run(asRoot() ? "runuser -u postgres -- " + initdb : initdb);
    fs::rename(tmp, base);
  }
  ::close(lock);
  return base;
}

}  // namespace

// If the constructor throws, the pointer stays empty and the next call tries again.
Postgres& Postgres::shared() {
  auto& p = sharedInstance();
  if (!p) p.reset(new Postgres());
  return *p;
}

// References got from shared() are dangling after this; a later shared() starts a new server.
void Postgres::shutdownShared() { sharedInstance().reset(); }

std::string Postgres::script(const std::string& name) {
  return readFile(std::string(ALERT_DB_SCRIPTS_DIR) + "/" + name);
}

Postgres::Postgres() {
  bindir_ = bindir();
  std::string tmpl = templateCluster(bindir_);
  super_password_ = readFile(tmpl + "/superuser.pw");
  while (!super_password_.empty() && super_password_.back() == '\n') super_password_.pop_back();

  // The server's Unix socket lives in this directory, and Linux limits such paths to about 107
  // bytes. This name takes 25 and "/.s.PGSQL.54321" 15, so 40 in all.
  char pattern[] = "/tmp/alert-test-pg.XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  dir_ = pattern;
  giveToServer(dir_);
  // Comes after dir_ is set, since its script contains the path, and before the copy and launch,
  // so that a process dying during those is cleaned up after too.
  watchdog();
  // -a keeps owner and mode: PostgreSQL refuses a data directory that belongs to another user or
  // is too widely readable.
  run("cp -a '" + tmpl + "/data' '" + dir_ + "/data'");
  if (!asRoot()) ::chmod((dir_ + "/data").c_str(), 0700);
  password_ = randomHex(12);
  // A port found free can be taken by another test's server before this one binds it: another.
  for (int attempt = 1;; ++attempt) {
    port_ = freePort();
    if (launch()) break;
    // Only a taken port earns another attempt, up to five in all; any other cause prints the log
    // and fails at once.
    if (attempt == 5 || readServerLog().find("Address already in use") == std::string::npos) {
      std::fprintf(stderr, "%s\n", readServerLog().c_str());
      fail("server did not start on port " + std::to_string(port_));
    }
  }
  load();
}

// pg_ctl may fail before it creates the log. Giving "" then keeps the report of that failure from
// being replaced by a read error.
std::string Postgres::readServerLog() const {
  try {
    return readFile(dir_ + "/server.log");
  } catch (...) {
    return "";
  }
}

Postgres::~Postgres() {
  if (running_) {
    // Immediate mode skips the clean shutdown, which is fine for data about to be deleted.
    std::string stop = bindir_ + "/pg_ctl -D '" + dir_ + "/data' -m immediate -w stop >/dev/null 2>&1";
    // A server that is gone already is stopped enough.
    [[maybe_unused]] const int stopped =
        std::system((asRoot() ? "runuser -u postgres -- " + stop : stop).c_str());
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // Closed last, as this wakes the watchdog: its stop and rm then normally find nothing left to
  // do.
  if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
}

void Postgres::watchdog() {
  // A child that waits for our end (its standard input reaches end of file when this process is
  // gone, however it ended) and then stops the server and removes its folder.
  int fds[2];
  // O_CLOEXEC matters: a copy of the write end inherited by the server or a shell would hold the
  // pipe open, and cat would not see end of file when this process dies.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  std::string stop = bindir_ + "/pg_ctl -D '" + dir_ + "/data' -m immediate -w stop";
  if (asRoot()) stop = "runuser -u postgres -- " + stop;
  // Joined by semicolons, not &&, so the directory goes even if no server was running to stop.
  std::string script = "cat >/dev/null; " + stop + " >/dev/null 2>&1; rm -rf '" + dir_ + "'";
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  // The script is built before the fork, leaving the child only system calls before its exec. dup2
  // gives a standard input without close-on-exec, and setsid takes the child out of the terminal's
  // session, so Ctrl-C there does not end it.
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  watchdog_fd_ = fds[1];
}

// The prefix covers a single command; parts joined by ; or && would still run as root.
std::string Postgres::asServerUser(const std::string& command) const {
  return asRoot() ? "runuser -u postgres -- " + command : command;
}

// Returns false instead of throwing so the constructor can try another port. -w waits, up to 60
// seconds, until the server is ready.
bool Postgres::launch() {
  // The socket directory is set because the built-in one may not be writable for this user. The
  // last three settings trade crash safety for speed.
  std::string opts = "-p " + std::to_string(port_) +
                     " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                     " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  std::string cmd = bindir_ + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ + "/server.log' -o '" +
                    opts + "' -w -t 60 start >/dev/null 2>&1";
  if (std::system(asServerUser(cmd).c_str()) != 0) return false;
  running_ = true;
  return true;
}

// Keeps the port, so configurations handed out earlier stay valid; there is no retry on another
// one.
void Postgres::start() {
  if (!launch()) {
    std::fprintf(stderr, "%s\n", readServerLog().c_str());
    fail("server did not start on port " + std::to_string(port_));
  }
}

// Fast mode disconnects clients but shuts down cleanly, so the data is there for the next start().
// On failure running_ stays true and the destructor tries again.
void Postgres::stop() {
  std::string cmd = bindir_ + "/pg_ctl -D '" + dir_ + "/data' -m fast -w -t 60 stop >/dev/null 2>&1";
  if (std::system(asServerUser(cmd).c_str()) != 0) fail("server did not stop");
  running_ = false;
}

// The role comes first because the databases name it as owner, and alerts_template is filled
// before it is copied.
void Postgres::load() {
  execAsSuperuser("postgres", "CREATE ROLE " + user_ + " LOGIN PASSWORD " + quoteLiteral(password_));
  execAsSuperuser("postgres", std::string("CREATE DATABASE alerts_template OWNER ") + user_);
  execAsSuperuser("postgres", std::string("CREATE DATABASE ") + kDefaultDb + " OWNER " + user_);
  {
    // The block closes this connection before the copy below: CREATE DATABASE refuses a template
    // that has other sessions connected.
    Conn c;
    connect(c, port_, user_, password_, "alerts_template");
    execOn(c.pg, script("alerts_init.sql"));
    execOn(c.pg, script("seed.sql"));
  }
  {
    Conn c;
    connect(c, port_, user_, password_, kDefaultDb);
    execOn(c.pg, script("default_init.sql"));
  }
  execAsSuperuser("postgres", std::string("CREATE DATABASE ") + kAlertsDb + " TEMPLATE alerts_template OWNER " + user_);
}

// Each call copies the template as the scripts left it, under a new number, so tests do not see
// each other's rows. Nobody may be connected to alerts_template meanwhile.
std::string Postgres::freshAlertsDb() {
  std::string name = "alerts_" + std::to_string(++fresh_);
  execAsSuperuser("postgres", "CREATE DATABASE " + name + " TEMPLATE alerts_template OWNER " + user_);
  return name;
}

db::DBConfig Postgres::config(const std::string& name, const std::string& db,
                                     std::vector<std::pair<std::string, std::string>> extra) const {
  db::DBConfig c;
  c.Name = name;
  c.Type = "postgres";
  c.Addr = host();
  c.Port = std::to_string(port_);
  c.Config["user"] = user_;
  c.Config["password"] = password_;
  c.Config["db"] = db;
  // Applied last, so an entry in extra named "user", "password" or "db" replaces the value set
  // above.
  for (auto& [k, v] : extra) c.Config[k] = v;
  return c;
}

// Each call has its own connection: SET, temporary tables and open transactions do not carry over
// to the next.
void Postgres::exec(const std::string& db, const std::string& sql) const {
  Conn c;
  connect(c, port_, user_, password_, db);
  execOn(c.pg, sql);
}

void Postgres::execAsSuperuser(const std::string& db, const std::string& sql) const {
  Conn c;
  connect(c, port_, "postgres", super_password_, db);
  execOn(c.pg, sql);
}

std::vector<std::vector<std::optional<std::string>>> Postgres::query(const std::string& db,
                                                                     const std::string& sql) const {
  Conn c;
  connect(c, port_, "postgres", super_password_, db);
  PGresult* r = PQexec(c.pg, sql.c_str());
  // Only statements that return rows pass; an INSERT without RETURNING throws here although it has
  // taken effect.
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    fail("query failed: " + msg + "sql: " + sql);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::optional<std::string>> row;
    for (int j = 0; j < PQnfields(r); ++j) {
      if (PQgetisnull(r, i, j)) {
        // SQL NULL becomes nullopt and stays distinct from an empty string.
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

std::optional<std::string> Postgres::scalar(const std::string& db, const std::string& sql) const {
  auto rows = query(db, sql);
  // No rows, no columns and a NULL in the first field all give nullopt.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::unique_ptr<Session> Postgres::session(const std::string& db) const {
  return std::make_unique<Session>(port_, super_password_, db);
}

Session::Session(int port, const std::string& password, const std::string& db) {
  Conn c;
  connect(c, port, "postgres", password, db);
  // Takes the connection out of c, whose destructor then finds null and leaves it open.
  pg_ = std::exchange(c.pg, nullptr);
}

// The server rolls back a transaction still open on this connection and frees its locks.
Session::~Session() { PQfinish(pg_); }

// Unlike Postgres::scalar(), a failed statement gives nullopt, not an exception, and so does one
// without rows such as BEGIN. Calls share one connection, so transactions and locks last between
// them.
std::optional<std::string> Session::scalar(const std::string& sql) {
  PGresult* r = PQexec(pg_, sql.c_str());
  std::optional<std::string> v;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0 &&
      !PQgetisnull(r, 0, 0))
    v.emplace(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0)));
  PQclear(r);
  return v;
}

}  // namespace testsupport
