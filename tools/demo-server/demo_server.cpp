// quillon-demo-server: a small stand-in for an Odoo server with the quillon module, for
// trying the worker out on one machine. It listens on 127.0.0.1, prints a one-time pairing
// code, accepts one "pair", answers heartbeats with a short poll interval, hands out a queue
// of sample jobs on "claim" and prints every outcome ("done"/"fail") it receives.
//
//   quillon-demo-server [--port N] [--code NNNNNN] [--poll-s N] [--no-jobs]
//                       [--ready-file PATH] [--done-file PATH]
//
// For scripts: once listening, "<url> <code>" is written to the ready file; once every
// sample job has been reported, a summary line is written to the done file. The server runs
// until it is killed.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "demo_ai.h"
#include "demo_console.h"

namespace {

using quillon::dump_compact;
using quillon::Json;

// The sample jobs, in the order they are handed out. Each needs an action the demo
// configuration declares (see scripts/demo), except the last one, which shows that the
// worker refuses anything its [actions] table does not list.
//
// The other kinds of work follow them in the queue: an outbound HTTP job that asks this
// server's own price list, a calculation, and an AI job against a scripted model.
std::vector<Json> sample_jobs() {
  return {
      {{"action", "ping"}},           {{"action", "stato"}},
      {{"action", "sistema"}},        {{"action", "saluta"}, {"params", {{"nome", "Odoo"}}}},
      {{"action", "formatta_disco"}},
  };
}

std::string random_digits(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

std::string random_hex(std::mt19937_64& rng, int n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += hex[rng() % 16];
  return s;
}

// The small price list that the outbound HTTP sample job fetches from this server itself
// (GET /demo/listino?camera=NAME): the room as JSON, or a 404 with a JSON error body.
std::map<std::string, int> price_list() {
  return {{"doppia", 120}, {"singola", 85}};
}

std::string indent(const std::string& text, const std::string& prefix) {
  std::string out = prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

Json result(const Json& value) {
  return {{"id", 1}, {"jsonrpc", "2.0"}, {"result", value}};
}

// Odoo's own error shape, as a server with the module would send it.
Json odoo_error(const std::string& message) {
  return {{"error",
           {{"code", 200}, {"data", {{"message", message}}}, {"message", "Odoo Server Error"}}},
          {"id", 1},
          {"jsonrpc", "2.0"}};
}

// The module's refusal of a token: an error object inside the result.
Json refused(const std::string& message) {
  return result({{"error", message}, {"status", 401}});
}

struct Options {
  int port = 0;
  std::string code;
  int poll_s = 1;
  bool jobs = true;
  std::string ready_file;
  std::string done_file;
};

class DemoServer {
 public:
  explicit DemoServer(const Options& options) : options_(options), rng_(std::random_device{}()) {
    code_ = options.code.empty() ? random_digits(rng_, 6) : options.code;
  }

  int serve() {
    server_.Post(R"(/quillon/worker/([^/]+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Json reply = handle(req.matches[1], req.body);
                   res.set_content(dump_compact(reply), "application/json");
                 });
    server_.Get("/demo/listino", [](const httplib::Request& req, httplib::Response& res) {
      std::string room = req.get_param_value("camera");
      auto prices = price_list();
      auto found = prices.find(room);
      say("← the worker asks the price list for `" + room + "`");
      if (found == prices.end()) {
        res.status = 404;
        res.set_content(dump_compact({{"errore", "camera sconosciuta: " + room}}),
                        "application/json");
        return;
      }
      res.set_content(dump_compact({{"camera", room}, {"prezzo_notte", found->second}}),
                      "application/json; charset=utf-8");
    });
    int port = options_.port > 0
                   ? (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                   : server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options_.port);
      return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    if (options_.jobs) fill_queue(url);
    say("demo server listening on " + url);
    say("pairing code: " + code_ + " (valid once)");
    say("pair a worker with:  quillon-executor pair --url " + url + " --code " + code_);
    if (!options_.ready_file.empty()) {
      std::ofstream(options_.ready_file) << url << " " << code_ << "\n";
    }
    return server_.listen_after_bind() ? 0 : 1;
  }

 private:
  // The sample jobs, once the server's own address is known (the outbound HTTP job needs it).
  void fill_queue(const std::string& url) {
    for (Json job : sample_jobs()) {
      job["job_id"] = next_job_id_++;
      if (!job.contains("params")) job["params"] = Json::object();
      job["model"] = "quillon.generic_job";
      job["kind"] = "device.command";
      queue_.push_back(job);
    }
    // Two requests back to this server, made one after the other by the worker: a room
    // on the price list and one that is not (its 404 comes back as a record, not a failure).
    Json listino = url + "/demo/listino";
    queue_.push_back(
        {{"job_id", next_job_id_++},
         {"action", "listino"},
         {"params", Json::object()},
         {"model", "quillon.generic_job"},
         {"kind", "http.fuori"},
         {"fuori",
          {{"richieste", Json::array({{{"url", listino}, {"query", {{"camera", "doppia"}}}},
                                      {{"url", listino}, {"query", {{"camera", "attico"}}}}})}}}});
    // A calculation in the worker's fenced sandbox, with the kit's booking helpers.
    queue_.push_back({{"job_id", next_job_id_++},
                      {"action", "calcolo"},
                      {"params", Json::object()},
                      {"model", "quillon.generic_job"},
                      {"kind", "calcolo"},
                      {"calcolo",
                       {{"codice",
                         "print('notti:', notti(dati['dal'], dati['al']))\n"
                         "risultato = giorni_liberi(dati['occupati'], dati['dal'], dati['al'])"},
                        {"dati",
                         {{"dal", "2024-06-01"},
                          {"al", "2024-06-08"},
                          {"occupati", Json::array({Json::array({"2024-06-02", "2024-06-05"})})}}},
                        {"secondi", 10}}}});
    // The AI sample job, with its scripted model (demo_ai.h): a tool turn, then an answer.
    ai_ = std::make_unique<DemoAi>();
    Json ai_job = ai_->sample_job();
    ai_job["job_id"] = next_job_id_++;
    queue_.push_back(ai_job);
    total_ = queue_.size();
  }

  Json handle(const std::string& method, const std::string& body) {
    auto parsed = quillon::parse_json(body);
    const Json* given = parsed.ok() ? quillon::member(*parsed, "params") : nullptr;
    Json params = given && given->is_object() ? *given : Json::object();
    std::lock_guard<std::mutex> lock(mu_);
    if (method == "pair") return pair(params);
    if (!token_ok(params)) return refused("token non valido o revocato");
    if (method == "heartbeat") return heartbeat(params);
    if (method == "claim") return claim(params);
    if (method == "done" || method == "fail") return outcome(method, params);
    if (method == "tools" && ai_) return result(ai_->tools(params));
    say("? " + method + " is not served by the demo server");
    return odoo_error("metodo non gestito dal server demo: " + method);
  }

  bool token_ok(const Json& params) const {
    return paired_ && quillon::string_member(params, "token") == token_ &&
           quillon::int64_member(params, "worker_id") == worker_id_;
  }

  Json pair(const Json& params) {
    auto code = quillon::string_member(params, "code");
    if (paired_ || code != code_) {
      say("✗ pairing refused (wrong or used code)");
      return odoo_error("codice di accoppiamento non valido o già usato");
    }
    paired_ = true;
    token_ = random_hex(rng_, 32);
    const Json* info = quillon::member(params, "info");
    std::string host = info ? quillon::string_member(*info, "hostname").value_or("?") : "?";
    say("✓ paired worker " + std::to_string(worker_id_) + " on host " + host);
    return result({{"company_id", 1}, {"token", token_}, {"worker_id", worker_id_}});
  }

  Json heartbeat(const Json& params) {
    const Json* info = quillon::member(params, "info");
    std::string desc = info ? dump_compact(*info) : "{}";
    say("♥ heartbeat from worker " + std::to_string(worker_id_) + ": " + desc);
    return result({{"name", "Demo worker"}, {"poll_s", options_.poll_s}});
  }

  Json claim(const Json& params) {
    int64_t batch = quillon::int64_member(params, "batch").value_or(0);
    std::string lock = quillon::string_member(params, "lock_uuid").value_or("");
    Json jobs = Json::array();
    while (batch-- > 0 && !queue_.empty()) {
      Json job = queue_.front();
      queue_.pop_front();
      job["lock_uuid"] = lock;
      say("→ job " + std::to_string(job["job_id"].get<int64_t>()) + " `" +
          job["action"].get<std::string>() + "` handed out");
      jobs.push_back(job);
    }
    return result({{"jobs", jobs}});
  }

  Json outcome(const std::string& method, const Json& params) {
    int64_t id = quillon::int64_member(params, "job_id").value_or(0);
    if (method == "done") {
      const Json* value = quillon::member(params, "result");
      std::string shown = value ? value->dump(2, ' ', false, Json::error_handler_t::replace) : "";
      say("✓ job " + std::to_string(id) + " done:\n" + indent(shown, "    "));
      ++done_;
    } else {
      say("✗ job " + std::to_string(id) +
          " failed: " + quillon::string_member(params, "error").value_or("?"));
      ++failed_;
    }
    if (total_ > 0 && done_ + failed_ == total_) {
      std::string summary = "all " + std::to_string(total_) +
                            " sample jobs reported: " + std::to_string(done_) + " done, " +
                            std::to_string(failed_) + " failed";
      say(summary);
      if (!options_.done_file.empty()) std::ofstream(options_.done_file) << summary << "\n";
    }
    return result(Json::object());
  }

  Options options_;
  httplib::Server server_;
  std::mt19937_64 rng_;
  std::mutex mu_;

  std::string code_;
  bool paired_ = false;
  std::string token_;
  int64_t worker_id_ = 1;
  int64_t next_job_id_ = 1;
  std::deque<Json> queue_;
  size_t total_ = 0, done_ = 0, failed_ = 0;
  std::unique_ptr<DemoAi> ai_;  // only while sample jobs are handed out
};

int usage() {
  std::fprintf(stderr,
               "usage: quillon-demo-server [--port N] [--code NNNNNN] [--poll-s N] [--no-jobs]\n"
               "                           [--ready-file PATH] [--done-file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--no-jobs") {
      options.jobs = false;
    } else if (arg == "--port" && (v = value())) {
      options.port = std::atoi(v);
    } else if (arg == "--code" && (v = value())) {
      options.code = v;
    } else if (arg == "--poll-s" && (v = value())) {
      options.poll_s = std::atoi(v);
    } else if (arg == "--ready-file" && (v = value())) {
      options.ready_file = v;
    } else if (arg == "--done-file" && (v = value())) {
      options.done_file = v;
    } else {
      return usage();
    }
  }
  DemoServer server(options);
  return server.serve();
}
