// Stations and their site database end to end: the real program against a PostgreSQL server
// of the test's own (one for the whole program, made with TLS), simulated instruments on
// pseudo-terminals.  What counts is that every local row reaches the site once, in its final
// state, whatever the site does meanwhile, and that the bench never waits for it.
#include "station/history.h"
#include "station/station_test_support.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <set>

using namespace station_test;

namespace {

constexpr int kSiteMs = 60000;  // a bound for what a busy machine needs, never a pause

// Polls `done` every 50 ms until it holds or `timeoutMs` passed.
bool Eventually(const std::function<bool()>& done, int timeoutMs = kSiteMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The server and what every test uses: a database `site` with the schema made by site-init,
// the role `station` with the rights the README gives, and certificates of a test CA.
class SiteTest : public testing::Test {
public:
    static void SetUpTestSuite() {
        if (PostgresServer::BinDir().empty()) {
            return;
        }
        server = new PostgresServer;
        const std::string ca = server->File("ca"), other = server->File("other-ca"),
                          key = server->File("server");
        const std::string ext = server->File("san.ext");
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const bool made =
            Shell("openssl req -x509" + ec + "-keyout " + ca + ".key -out " + ca +
                  ".crt -days 2 -subj /CN=velko-test-ca") == 0 &&
            Shell("openssl req -x509" + ec + "-keyout " + other + ".key -out " + other +
                  ".crt -days 2 -subj /CN=velko-other-ca") == 0 &&
            Shell("openssl req" + ec + "-keyout " + key + ".key -out " + key +
                  ".csr -subj /CN=localhost") == 0 &&
            Shell("openssl x509 -req -in " + key + ".csr -CA " + ca + ".crt -CAkey " + ca +
                  ".key -CAcreateserial -days 2 -out " + key + ".crt -extfile " + ext) == 0;
        std::string error;
        if (!made || !server->Start(&error, key + ".crt", key + ".key")) {
            startError = made ? error : "openssl could not make the test's certificates";
            return;
        }
        bool ready = true;
        for (const char* sql :
             {"CREATE ROLE station LOGIN PASSWORD 'Station-Pw-4711'",
              "CREATE ROLE owner LOGIN PASSWORD 'Owner-Pw-0815'",
              "CREATE ROLE norights LOGIN PASSWORD 'NoRights-Pw-2323'", "CREATE DATABASE site",
              "CREATE DATABASE empty", "CREATE DATABASE shared OWNER owner"}) {
            ready = ready && server->Sql("postgres", sql, nullptr, &error);
        }
        ready = ready &&
                RunChild({VELKO_STATION, "site-init", AdminConninfo("site")}).status == 0 &&
                server->Sql("site",
                            "GRANT USAGE ON SCHEMA velko TO station;"
                            "GRANT SELECT ON velko.schema_version TO station;"
                            "GRANT SELECT, INSERT, UPDATE ON velko.stations, velko.runs TO station",
                            nullptr, &error);
        if (!ready) {
            startError = "the site could not be made: " + error;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        if (server == nullptr) {
            GTEST_SKIP() << "the PostgreSQL server's programs are not installed";
        }
        ASSERT_TRUE(startError.empty()) << startError;
        if (!server->Running()) {
            std::string error;
            ASSERT_TRUE(server->Start(&error)) << error;
        }
    }

    static std::string AdminConninfo(const std::string& database) {
        return "host=" + server->File("sockets") + " port=" + std::to_string(server->Port()) +
               " user=postgres dbname=" + database;
    }
    static std::string StationSite(const std::string& more = "") {
        return server->Conninfo("site", "station", "Station-Pw-4711", more);
    }
    static std::string Sql(const std::string& database, const std::string& sql) {
        std::string value, error;
        EXPECT_TRUE(server->Sql(database, sql, &value, &error)) << sql << ": " << error;
        return value;
    }

    static PostgresServer* server;
    static std::string startError;
};

PostgresServer* SiteTest::server = nullptr;
std::string SiteTest::startError;

// A station with `count` instruments of its own, copying to a site.
struct SiteStation {
    Bench bench;
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::vector<std::string> ports;
    std::unique_ptr<Station> station;

    SiteStation(int count, const sim::Options& options = {}) {
        for (int i = 0; i < count; ++i) {
            instruments.push_back(std::make_unique<Instrument>(options));
            ports.push_back(bench.Link("p" + std::to_string(i), instruments.back()->sim));
        }
    }
    void Start(const std::string& site, const std::string& name) {
        std::vector<std::string> args{"--site", site, "--name", name};
        for (const std::string& port : ports) {
            args.insert(args.end(), {"--port", port});
        }
        station = std::make_unique<Station>(bench, args);
        ASSERT_TRUE(station->Serving()) << station->Process().ErrSoFar();
    }
    // Programs every instrument with the small image; the runs' ids.
    std::vector<int64_t> Batch() {
        auto [status, answer] = station->Post("/api/runs", {{"file", kSmall}, {"ports", ports}});
        EXPECT_EQ(status, 202) << answer;
        std::vector<int64_t> ids;
        for (const Json& run : answer["runs"]) {
            ids.push_back(run["id"]);
        }
        return ids;
    }
    Json Site() { return station->Get("/api/site"); }
    bool AllSent() {
        const Json site = Site();
        return site["state"] == "connected" && site["pending"] == 0;
    }
    // Every run of the history has ended.
    bool Settled(size_t runs) {
        const Json rows = station->Get("/api/history?limit=10000")["runs"];
        return rows.size() == runs && std::none_of(rows.begin(), rows.end(), [](const Json& r) {
                   return r["result"] == "running";
               });
    }
};

// Every row of the station's history is in the site as it is, once, and the site has no
// other row of the station.
void ExpectSiteHoldsHistory(SiteStation& s) {
    const Json local = s.station->Get("/api/history?limit=10000")["runs"];
    const std::string id = s.Site()["station_id"];
    const Json site = s.station->Get("/api/site/history?limit=10000&station=" + id)["runs"];
    ASSERT_EQ(site.size(), local.size()) << site;
    for (size_t i = 0; i < local.size(); ++i) {
        Json row = site[i];
        EXPECT_EQ(row["station_id"], id);
        row.erase("station_id");
        EXPECT_EQ(row, local[i]);
    }
}

// The outbox in the history alone: every write makes a row unsent again, a row written again
// while its older revision was on its way stays unsent, and the identity stays with the file.
TEST(SiteOutbox, EveryWriteIsSentAndARowWrittenMeanwhileStaysUnsent) {
    TempDir dir;
    const std::string path = dir.File("history.db");
    std::string id;
    {
        CHistory history;
        std::string error;
        ASSERT_TRUE(history.Open(path, &error)) << error;
        id = history.StationId();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');  // a random (version 4) UUID
        HistoryRow row;
        row.started = CHistory::Now();
        row.port = "p";
        row.result = "running";
        row.id = history.Insert(row);
        const std::vector<OutboxRow> first = history.Unsent(10);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].revision, 1);
        row.ended = CHistory::Now();
        row.result = "done";
        ASSERT_TRUE(history.Complete(row));
        ASSERT_TRUE(history.MarkSent(first));  // revision 1 reached the site meanwhile
        const std::vector<OutboxRow> second = history.Unsent(10);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].revision, 2);
        EXPECT_EQ(second[0].row.result, "done");
        ASSERT_TRUE(history.MarkSent(second));
        ASSERT_TRUE(history.MarkSent(first));  // an older answer never takes a row back
        EXPECT_EQ(history.UnsentCount(), 0);
        row.result = "running";
        history.Insert(row);  // left running: the next open marks it interrupted
    }
    CHistory history;
    std::string error;
    ASSERT_TRUE(history.Open(path, &error)) << error;
    EXPECT_EQ(history.StationId(), id);
    const std::vector<OutboxRow> unsent = history.Unsent(10);
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].row.result, "interrupted");
    EXPECT_EQ(unsent[0].revision, 2);
}

TEST_F(SiteTest, TwoStationsMakeTheSchemaAtOnceAndEachRowReachesTheSiteAsItIs) {
    // A fresh database, whose owner is both stations' user: the first to take the lock makes
    // the schema, the other finds it made.
    const std::string site = server->Conninfo("shared", "owner", "Owner-Pw-0815");
    SiteStation a(3), b(3);
    std::thread startB([&] { b.Start(site, "bench-B"); });
    a.Start(site, "bench-A");
    startB.join();
    ASSERT_TRUE(a.station && b.station);
    const std::vector<int64_t> runsA = a.Batch(), runsB = b.Batch();
    ASSERT_EQ(runsA.size(), 3u);
    ASSERT_TRUE(Eventually([&] { return a.Settled(3) && b.Settled(3); }));
    ASSERT_TRUE(Eventually([&] { return a.AllSent() && b.AllSent(); })) << a.Site() << b.Site();
    EXPECT_EQ(Sql("shared", "SELECT string_agg(version::text, ',') FROM velko.schema_version"),
              "1");
    ExpectSiteHoldsHistory(a);
    ExpectSiteHoldsHistory(b);
    EXPECT_EQ(Sql("shared", "SELECT count(*) FROM velko.runs WHERE revision = 2"), "6");

    // Either station sees both, each with its day.
    const Json stations = a.station->Get("/api/site/stations")["stations"];
    ASSERT_EQ(stations.size(), 2u) << stations;
    EXPECT_EQ(stations[0]["name"], "bench-A");
    EXPECT_EQ(stations[1]["name"], "bench-B");
    EXPECT_EQ(stations[1]["id"], b.Site()["station_id"]);
    for (const Json& station : stations) {
        EXPECT_EQ(station["done"], 3);
        EXPECT_EQ(station["failed"], 0);
        EXPECT_EQ(station["yield"], 100.0);
        EXPECT_EQ(station["version"], b.station->Get("/api/station")["version"]);
    }
    EXPECT_EQ(b.station->Get("/api/site/history?station=bench-A")["runs"].size(), 3u);
    EXPECT_EQ(b.station->Get("/api/site/history?result=done&limit=4")["runs"].size(), 4u);
    EXPECT_EQ(b.station->Get("/api/site/history?result=failed")["runs"].size(), 0u);

    // Units by their serial across stations: rows of a third station written the way a
    // station writes them, with serials and operators.
    const std::string sha = a.station->Get("/api/history")["runs"][0]["file_sha256"];
    const std::string other(64, 'b');
    Sql("shared",
        "INSERT INTO velko.stations (id, name, host, version) VALUES "
        "('00000000-0000-4000-8000-00000000000c', 'bench-C', 'pc-c', '1.0');"
        "INSERT INTO velko.runs SELECT '00000000-0000-4000-8000-00000000000c', n,"
        " timestamptz '2026-01-01 10:00Z' + n * interval '1 hour', NULL, 'p', 'F.A37',"
        " CASE WHEN n IN (2, 5) THEN '" +
            other + "' ELSE '" + sha +
            "' END, 1, 2, 3, NULL,"
            " CASE WHEN n = 4 THEN 'failed' ELSE 'done' END, NULL, 6272, 1.5, NULL, 'bench-C',"
            " '1.0', 1, 115200, 'SN-' || (n % 3), 'ann', 2 FROM generate_series(1, 6) n");
    // SN-1: runs 1 and 4 (failed); SN-2: runs 2 (other file) and 5 (other file); SN-0: 3, 6.
    const Json unit = a.station->Get("/api/site/instruments/SN-1");
    EXPECT_EQ(unit["instrument"], "SN-1");
    ASSERT_EQ(unit["runs"].size(), 2u);
    EXPECT_EQ(unit["runs"][0]["id"], 4);
    EXPECT_EQ(unit["runs"][0]["station"], "bench-C");
    EXPECT_EQ(unit["runs"][0]["operator"], "ann");
    EXPECT_EQ(unit["current"]["id"], 1);  // the newest done run
    EXPECT_TRUE(a.station->Get("/api/site/instruments/SN-9")["current"].is_null());
    const Json recall = a.station->Get("/api/site/instruments?file_sha256=" + sha);
    ASSERT_EQ(recall["instruments"].size(), 2u) << recall;
    EXPECT_EQ(recall["instruments"][0]["instrument"], "SN-0");
    EXPECT_EQ(recall["instruments"][0]["current"]["id"], 6);
    EXPECT_EQ(recall["instruments"][1]["instrument"], "SN-1");
    EXPECT_EQ(
        b.station->Get("/api/site/history?instrument=SN-2&file_sha256=" + other)["runs"].size(),
        2u);
    auto status = [&](const std::string& path) {
        return a.station->Client().Get(path.c_str())->status;
    };
    EXPECT_EQ(status("/api/site/instruments?file_sha256=abc"), 400);
    EXPECT_EQ(status("/api/site/history?since=yesterday"), 400);
    EXPECT_EQ(status("/api/site/history?result=lost"), 400);

    // Several administrators making the schema of a fresh database at once: one makes it.
    Sql("postgres", "CREATE DATABASE racing");
    std::vector<std::thread> inits;
    std::vector<int> statuses(4, -1);
    for (size_t i = 0; i < statuses.size(); ++i) {
        inits.emplace_back([&, i] {
            statuses[i] = RunChild({VELKO_STATION, "site-init", AdminConninfo("racing")}).status;
        });
    }
    for (std::thread& init : inits) {
        init.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
    EXPECT_EQ(Sql("racing", "SELECT count(*) FROM velko.schema_version"), "1");
}

TEST_F(SiteTest, ASiteThatCrashesMidBatchEndsWithEveryRowOnceInItsFinalState) {
    sim::Options slow;  // a run of the small image lasts some seconds
    slow.pace = true;
    slow.replyDelayMs = 25;
    SiteStation s(8, slow);
    s.Start(StationSite(), "bench-crash");
    EventStream events(*s.station);
    ASSERT_TRUE(Eventually([&] { return s.AllSent(); })) << s.Site();
    const std::string id = s.Site()["station_id"];
    const std::vector<int64_t> runs = s.Batch();
    ASSERT_EQ(runs.size(), 8u);
    // Every run's first row is in the site: then the site crashes, the runs going on.
    ASSERT_TRUE(Eventually([&] {
        return Sql("site", "SELECT count(*) FROM velko.runs WHERE station_id = '" + id + "'") ==
               "8";
    }));
    ASSERT_TRUE(server->Stop("immediate"));
    ASSERT_TRUE(events.WaitFor(ResultsReach(8)));
    for (const Json& event : events.Events()) {
        if (event["event"] == "result") {
            EXPECT_EQ(event["ok"], true) << event;
        }
    }
    ASSERT_TRUE(Eventually([&] { return s.Site()["state"] == "unreachable"; })) << s.Site();
    const Json waiting = s.Site();
    EXPECT_EQ(waiting["pending"], 8);
    EXPECT_FALSE(waiting["last_error"].is_null());
    EXPECT_EQ(s.station->Client().Get("/api/site/stations")->status, 503);

    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    ASSERT_TRUE(Eventually([&] { return s.AllSent(); })) << s.Site();
    EXPECT_EQ(Sql("site",
                  "SELECT count(*) || ' ' || count(DISTINCT run_id) || ' ' ||"
                  " string_agg(DISTINCT result || revision, ',') FROM velko.runs"
                  " WHERE station_id = '" +
                      id + "'"),
              "8 8 done2");
    ExpectSiteHoldsHistory(s);
    // The page was told the state each time it changed.
    ASSERT_TRUE(events.WaitFor([](const std::vector<Json>& e) {
        std::vector<std::string> states;
        for (const Json& event : e) {
            if (event["event"] == "site") {
                states.push_back(event["state"]);
            }
        }
        return states.size() >= 2 && states[states.size() - 2] == "unreachable" &&
               states.back() == "connected";
    }));
}

TEST_F(SiteTest, AStationKilledWhileSendingItsBacklogLosesNoRowAndDoublesNone) {
    // A history of many runs, made before the station was given a site.
    constexpr int kRows = 40000;
    Bench bench;
    {
        CHistory history;
        std::string error;
        ASSERT_TRUE(history.Open(bench.db, &error)) << error;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(bench.db.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                            " WHERE i < " +
                            std::to_string(kRows) +
                            ")"
                            " INSERT INTO runs (started, ended, port, file, file_sha256, image_crc,"
                            " start, \"end\", result, bytes, seconds, block_ms, station, version,"
                            " instrument, revision) SELECT strftime('%Y-%m-%dT%H:%M:%SZ',"
                            " 1700000000 + i * 40, 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%SZ',"
                            " 1700000033 + i * 40, 'unixepoch'), 'p' || (i % 16), 'A.A37',"
                            " 'ab', 7, 1, 2, CASE WHEN i % 10 = 0 THEN 'failed' ELSE 'done' END,"
                            " 262144, 33.0 + i / 1000.0, 0.07, 'old', '1.0.4', 'SN' || i, 2"
                            " FROM n")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    const std::string site = StationSite();
    std::string id;
    auto sent = [&] {
        return std::stoi(
            Sql("site", "SELECT count(*) FROM velko.runs WHERE station_id = '" + id + "'"));
    };
    {
        Station station(bench, {"--site", site});
        ASSERT_TRUE(station.Serving()) << station.Process().ErrSoFar();
        id = station.Get("/api/site")["station_id"];
        ASSERT_TRUE(Eventually([&] { return sent() > 0; }, kSiteMs));
        station.Stop(SIGKILL);
    }
    const int before = sent();
    EXPECT_LT(before, kRows) << "the backlog was all sent before the kill";
    Station station(bench, {"--site", site});
    ASSERT_TRUE(station.Serving()) << station.Process().ErrSoFar();
    EXPECT_EQ(station.Get("/api/site")["station_id"], id);
    ASSERT_TRUE(Eventually(
        [&] {
            const Json state = station.Get("/api/site");
            return state["state"] == "connected" && state["pending"] == 0;
        },
        120000))
        << station.Get("/api/site");
    EXPECT_EQ(Sql("site",
                  "SELECT count(*) || ' ' || min(run_id) || ' ' || max(run_id) || ' ' ||"
                  " sum(revision) || ' ' || count(DISTINCT instrument) FROM velko.runs"
                  " WHERE station_id = '" +
                      id + "'"),
              std::to_string(kRows) + " 1 " + std::to_string(kRows) + " " +
                  std::to_string(2 * kRows) + " " + std::to_string(kRows));
    const Json local = station.Get("/api/history?limit=300")["runs"];
    Json remote = station.Get("/api/site/history?limit=300&station=" + id)["runs"];
    for (Json& row : remote) {
        row.erase("station_id");
    }
    EXPECT_EQ(remote, local);
}

TEST_F(SiteTest, TlsWithTheSitesCaConnectsAndAWrongCaIsRefused) {
    SiteStation trusted(1), wrong(1);
    trusted.Start(
        StationSite("host=localhost sslmode=verify-full sslrootcert=" + server->File("ca.crt")),
        "bench-tls");
    wrong.Start(StationSite("host=localhost sslmode=verify-full sslrootcert=" +
                            server->File("other-ca.crt")),
                "bench-wrong-ca");
    trusted.Batch();
    wrong.Batch();
    ASSERT_TRUE(Eventually([&] { return trusted.Settled(1) && wrong.Settled(1); }));
    ASSERT_TRUE(Eventually([&] { return trusted.AllSent(); })) << trusted.Site();
    ExpectSiteHoldsHistory(trusted);
    EXPECT_EQ(Sql("site",
                  "SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN pg_stat_activity a"
                  " USING (pid) WHERE a.usename = 'station'"),
              "t");
    ASSERT_TRUE(Eventually([&] { return !wrong.Site()["last_error"].is_null(); }));
    const Json refused = wrong.Site();
    EXPECT_EQ(refused["state"], "unreachable");
    EXPECT_NE(refused["last_error"].get<std::string>().find("certificate verify failed"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused["pending"], 1);
    EXPECT_EQ(wrong.station->Get("/api/history")["runs"][0]["result"], "done");
}

TEST_F(SiteTest, EveryRefusalSaysWhyShowsNoPasswordAndTheBenchProgramsOn) {
    // A password in the connection string is refused before anything starts, and not shown.
    Bench bench;
    for (const std::string& site :
         {std::string("postgresql://station:Secret-Pw-9@127.0.0.1/site"),
          std::string("host=127.0.0.1 dbname=site password=Secret-Pw-9 user=station"),
          std::string("host=127.0.0.1 password=Secret-Pw-9 dbname")}) {
        const ChildResult run = RunChild({VELKO_STATION, "--shelf", bench.shelf, "--db", bench.db,
                                          "--listen", "127.0.0.1:0", "--site", site});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err.find("Secret-Pw-9"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("site"), std::string::npos) << run.err;
    }

    struct Case {
        std::string site, password, why;
    };
    const std::vector<Case> cases = {
        {server->Conninfo("site", "station", "Wrong-Pw-1234"), "Wrong-Pw-1234",
         "password authentication failed for user \"station\""},
        {server->Conninfo("site", "station", "Station-Pw-4711", "host=no-such-host.invalid"),
         "Station-Pw-4711", "no-such-host.invalid"},
        {server->Conninfo("empty", "station", "Station-Pw-4711"), "Station-Pw-4711",
         "the site database has no schema velko and making it failed: permission denied"},
        {server->Conninfo("site", "norights", "NoRights-Pw-2323"), "NoRights-Pw-2323",
         "permission denied for schema velko"},
    };
    std::vector<std::unique_ptr<SiteStation>> stations;
    for (const Case& c : cases) {
        stations.push_back(std::make_unique<SiteStation>(1));
        stations.back()->Start(c.site, "bench-refused");
        stations.back()->Batch();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].why);
        SiteStation& s = *stations[i];
        ASSERT_TRUE(Eventually([&] { return s.Settled(1) && !s.Site()["last_error"].is_null(); }));
        const Json state = s.Site();
        EXPECT_EQ(state["state"], "unreachable");
        EXPECT_NE(state["last_error"].get<std::string>().find(cases[i].why), std::string::npos)
            << state;
        EXPECT_EQ(s.station->Get("/api/history")["runs"][0]["result"], "done");
        auto answer = s.station->Client().Get("/api/site/history");
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(s.station->Stop(), 0);
        const std::string said =
            s.station->Process().Out() + s.station->Process().Err() + state.dump() + answer->body;
        EXPECT_EQ(said.find(cases[i].password), std::string::npos) << said;
        EXPECT_NE(said.find("can't reach the site database"), std::string::npos) << said;
    }
}

}  // namespace
