// Settings, request building and reply reading of both model dialects.
#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "ai/messages.h"
#include "ai/model_reply.h"
#include "ai/model_request.h"

namespace quillon {
namespace {

// Parses a JSON literal so cases can be written as raw strings.
Json J(const char* text) {
  return Json::parse(text);
}

// "formato" is trimmed and compared ignoring case; only "anthropic" selects Anthropic. Other
// strings, such as "claude", and non-strings fall back to OpenAi.
TEST(DialectTest, FormatoPicksTheDialect) {
  struct Case {
    const char* ai;
    Dialect dialect;
  } cases[] = {
      {R"({})", Dialect::OpenAi},
      {R"({"formato":"ANTHROPIC "})", Dialect::Anthropic},
      {R"({"formato":"\tanthropic"})", Dialect::Anthropic},
      {R"({"formato":"claude"})", Dialect::OpenAi},
      {R"({"formato":"open-ai"})", Dialect::OpenAi},
      {R"({"formato":7})", Dialect::OpenAi},
  };
  for (const Case& c : cases) EXPECT_EQ(read_dialect(J(c.ai)), c.dialect) << c.ai;
  EXPECT_EQ(dialect_name(Dialect::OpenAi), "OpenAi");
  EXPECT_EQ(dialect_name(Dialect::Anthropic), "Anthropic");
}

// An absent, unknown or non-string forma_risultati gives the dialect's native form: ToolMessage
// for OpenAi, UserToolResult for Anthropic. Known names are trimmed and compared ignoring case.
TEST(DialectTest, ResultFormByNameOrNativeToTheDialect) {
  struct Case {
    const char* ai;
    Dialect dialect;
    ResultForm form;
  } cases[] = {
      {R"({})", Dialect::OpenAi, ResultForm::ToolMessage},
      {R"({})", Dialect::Anthropic, ResultForm::UserToolResult},
      {R"({"forma_risultati":" USER_Tool_Result "})", Dialect::OpenAi, ResultForm::UserToolResult},
      {R"({"forma_risultati":"tool"})", Dialect::Anthropic, ResultForm::ToolMessage},
      {R"({"forma_risultati":"blocchi"})", Dialect::OpenAi, ResultForm::ToolMessage},
      {R"({"forma_risultati":"blocchi"})", Dialect::Anthropic, ResultForm::UserToolResult},
      {R"({"forma_risultati":true})", Dialect::Anthropic, ResultForm::UserToolResult},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_result_form(J(c.ai), c.dialect), c.form) << c.ai;
  }
}

// A member of the wrong type falls back to its default. A non-integer such as 2.5, or a value past
// int64 such as 18446744073709551615, gives max_tokens 4096, but -3 is kept as it is.
TEST(DialectTest, SettingsOfAnotherTypeCountAsDefaults) {
  AiSettings s = read_ai_settings(
      J(R"({"api_key":5,"max_tokens":2.5,"temperature":"0.7","normalizza_messaggi":"true",
            "messages":{"role":"user"},"model":null})"),
      Dialect::OpenAi);
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.max_tokens, 4096);
  EXPECT_EQ(s.temperature, 0.3);
  EXPECT_FALSE(s.normalize_messages);
  EXPECT_TRUE(s.messages.empty());
  EXPECT_EQ(
      read_ai_settings(J(R"({"max_tokens":18446744073709551615})"), Dialect::OpenAi).max_tokens,
      4096);
  EXPECT_EQ(read_ai_settings(J(R"({"max_tokens":-3})"), Dialect::OpenAi).max_tokens, -3);
}

struct RequestCase {
  const char* name;
  Dialect dialect;
  const char* ai;
  const char* url;
  HttpHeaders headers;
  const char* body;
};

// Trailing slashes are stripped from base_url before "/chat/completions" or "/messages" is added.
// With no base, OpenAi gets a relative path and Anthropic a fixed endpoint. Tools are sent only as
// a non-empty array, and OpenAi then adds tool_choice "auto". The system prompt becomes a leading
// system message for OpenAi and a "system" member for Anthropic. Authorization is sent only with a
// key, while x-api-key is always sent, even empty.
TEST(DialectTest, BuildRequest) {
  const History history = {J(R"({"content":"ciao","role":"user"})")};
  const RequestCase cases[] = {
      {"openai with prompt, tools and key",
       Dialect::OpenAi,
       R"({"base_url":"https://m.example/v1///","model":"m1","api_key":"k1",
           "system_prompt":"Sii breve.","tools":[{"type":"function"}],"temperature":1})",
       "https://m.example/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer k1"}},
       R"({"max_tokens":4096,"messages":[{"content":"Sii breve.","role":"system"},)"
       R"({"content":"ciao","role":"user"}],"model":"m1","temperature":1.0,)"
       R"("tool_choice":"auto","tools":[{"type":"function"}]})"},
      {"openai bare: no key, no prompt, tools not a non-empty array",
       Dialect::OpenAi,
       R"({"tools":[],"max_tokens":99})",
       "/chat/completions",
       {{"Content-Type", "application/json"}},
       R"({"max_tokens":99,"messages":[{"content":"ciao","role":"user"}],"model":"",)"
       R"("temperature":0.3})"},
      {"openai tools as an object are not sent",
       Dialect::OpenAi,
       R"({"tools":{"a":1}})",
       "/chat/completions",
       {{"Content-Type", "application/json"}},
       R"({"max_tokens":4096,"messages":[{"content":"ciao","role":"user"}],"model":"",)"
       R"("temperature":0.3})"},
      {"anthropic with base, prompt and tools",
       Dialect::Anthropic,
       R"({"base_url":"http://h:1/v1///","model":"c","api_key":"k2","system_prompt":"S",
           "tools":[{"name":"t"}],"temperature":0.5})",
       "http://h:1/v1/messages",
       {{"Content-Type", "application/json"},
        {"x-api-key", "k2"},
        {"anthropic-version", "2023-06-01"}},
       R"({"max_tokens":4096,"messages":[{"content":"ciao","role":"user"}],"model":"c",)"
       R"("system":"S","temperature":0.5,"tools":[{"name":"t"}]})"},
      {"anthropic with blank base and no key",
       Dialect::Anthropic,
       R"({"base_url":"  ","tools":"x"})",
       "https://api.anthropic.com/v1/messages",
       {{"Content-Type", "application/json"},
        {"x-api-key", ""},
        {"anthropic-version", "2023-06-01"}},
       R"({"max_tokens":4096,"messages":[{"content":"ciao","role":"user"}],"model":"",)"
       R"("temperature":0.3})"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    AiSettings settings = read_ai_settings(J(c.ai), c.dialect);
    ModelRequest request = build_request(c.dialect, settings, history);
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.headers, c.headers);
    EXPECT_EQ(dump_compact(request.body), c.body);
  }
}

// With normalizza_messaggi, tool_result blocks are flattened to text in the request body only; the
// caller's history keeps its array.
TEST(DialectTest, NormalisationFlattensOnlyTheRequestCopy) {
  AiSettings settings = read_ai_settings(J(R"({"normalizza_messaggi":true})"), Dialect::OpenAi);
  const History history = {
      J(R"({"content":[{"content":"42","tool_use_id":"t1","type":"tool_result"}],"role":"user"})")};
  ModelRequest request = build_request(Dialect::OpenAi, settings, history);
  EXPECT_EQ(dump_compact(request.body["messages"]), R"([{"content":"42","role":"user"}])");
  EXPECT_TRUE(history[0]["content"].is_array());

  settings.normalize_messages = false;
  request = build_request(Dialect::OpenAi, settings, history);
  EXPECT_TRUE(request.body["messages"][0]["content"].is_array());
}

// Arrays join their flattened items with "\n", and non-string scalars are printed as JSON. A text
// block gives its text only when that text is a string, and a tool_result its content only when
// that content is a string; any other block is dumped whole. A block of another type recurses into
// its "text" member.
TEST(DialectTest, FlattenContent) {
  struct Case {
    const char* content;
    const char* text;
  } cases[] = {
      {R"(null)", ""},
      {R"("già testo")", "già testo"},
      {R"(true)", "true"},
      {R"(2.5)", "2.5"},
      {R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])", "A\nB"},
      {R"([{"type":"text","text":5}])", R"({"text":5,"type":"text"})"},
      {R"([{"type":"tool_result","content":"ok"},{"type":"tool_result","content":[1]}])",
       "ok\n{\"content\":[1],\"type\":\"tool_result\"}"},
      {R"([{"type":"tool_use","id":"x","input":{}}])",
       R"({"id":"x","input":{},"type":"tool_use"})"},
      {R"([{"type":"altro","text":[{"type":"text","text":"dentro"},"e fuori"]}])",
       "dentro\ne fuori"},
      {R"(["s",3,null,[1]])", "s\n3\nnull\n[1]"},
      {R"({"type":"text","text":"solo"})", "solo"},
      {R"({"x":1})", R"({"x":1})"},
      {R"([])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(flatten_content(J(c.content)), c.text) << c.content;

  // Only object or array content is flattened: {"text":"T"} becomes "T", while the number 5, a
  // missing content member and a non-object message are left untouched.
  History messages = {
      J(R"({"content":{"text":"T"},"role":"user"})"), J(R"({"content":"stringa","role":"user"})"),
      J(R"({"content":5,"role":"user"})"), J(R"({"role":"assistant"})"), J(R"("non un oggetto")")};
  normalize_messages(messages);
  EXPECT_EQ(dump_compact(Json(messages)),
            R"([{"content":"T","role":"user"},{"content":"stringa","role":"user"},)"
            R"({"content":5,"role":"user"},{"role":"assistant"},"non un oggetto"])");
}

// ToolMessage gives a role "tool" message keyed by tool_call_id; UserToolResult gives a
// tool_result block keyed by tool_use_id, for wrapping in a user message.
TEST(DialectTest, ToolResultEntries) {
  EXPECT_EQ(dump_compact(tool_result_entry(ResultForm::ToolMessage, "c1", "{\"a\":1}")),
            R"({"content":"{\"a\":1}","role":"tool","tool_call_id":"c1"})");
  EXPECT_EQ(dump_compact(tool_result_entry(ResultForm::UserToolResult, "c1", "fatto")),
            R"({"content":"fatto","tool_use_id":"c1","type":"tool_result"})");
}

// Null content reads as empty text. Entries with no name are skipped but keep their index, so a
// missing id becomes "call_" plus the array index (2 and 3 here). Unparsable or missing arguments
// become {}, and an entry without "function" uses its own name and arguments. The tokens come from
// total_tokens.
TEST(DialectTest, OpenAiReply) {
  Json body = J(R"({"choices":[{"message":{"content":null,"role":"assistant","tool_calls":[
      {"id":"a","function":{"name":"uno","arguments":"{\"x\":[1,2]}"}},
      {"id":"b","function":{"arguments":"{}"}},
      {"function":{"name":"tre","arguments":"non json"}},
      {"name":"quattro","arguments":{"y":true}},
      {"id":"e","function":{"name":"cinque"}}]}}],
    "usage":{"total_tokens":31}})");
  auto reply = parse_reply(Dialect::OpenAi, body);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "");
  EXPECT_EQ(reply->tokens, 31);
  ASSERT_EQ(reply->calls.size(), 4u);
  EXPECT_EQ(reply->calls[0].id, "a");
  EXPECT_EQ(dump_compact(reply->calls[0].args), R"({"x":[1,2]})");
  EXPECT_EQ(reply->calls[1].id, "call_2");  // the nameless second element still counts
  EXPECT_EQ(reply->calls[1].name, "tre");
  EXPECT_EQ(dump_compact(reply->calls[1].args), "{}");
  EXPECT_EQ(reply->calls[2].id, "call_3");
  EXPECT_EQ(dump_compact(reply->calls[2].args), R"({"y":true})");
  EXPECT_EQ(dump_compact(reply->calls[3].args), "{}");
  EXPECT_EQ(reply->assistant_message, body["choices"][0]["message"]);

  // 2.0 is not an integer, so the tokens read as 0.
  auto text = parse_reply(
      Dialect::OpenAi,
      J(R"({"choices":[{"message":{"content":"Ecco."}}],"usage":{"total_tokens":2.0}})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "Ecco.");
  EXPECT_EQ(text->tokens, 0);
  EXPECT_TRUE(text->calls.empty());
}

// Text blocks are joined with "\n" and other block types are ignored. tool_use blocks without a
// name are skipped, a missing id stays "" with no generated id, and a missing input becomes {}.
// Tokens add input_tokens and output_tokens, skipping the string "5", which gives 10.
TEST(DialectTest, AnthropicReply) {
  Json body = J(R"({"content":[{"type":"text","text":"A"},
      {"type":"tool_use","id":"tu1","name":"cerca","input":{"q":"x"}},
      {"type":"tool_use","id":"tu2","input":{}},
      {"type":"tool_use","name":"senza_input"},
      {"type":"thinking","text":"no"},
      {"type":"text","text":"B"}],
    "usage":{"input_tokens":10,"output_tokens":"5"}})");
  auto reply = parse_reply(Dialect::Anthropic, body);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "A\nB");
  EXPECT_EQ(reply->tokens, 10);
  ASSERT_EQ(reply->calls.size(), 2u);
  EXPECT_EQ(reply->calls[0].id, "tu1");
  EXPECT_EQ(dump_compact(reply->calls[0].args), R"({"q":"x"})");
  EXPECT_EQ(reply->calls[1].id, "");
  EXPECT_EQ(dump_compact(reply->calls[1].args), "{}");
  EXPECT_EQ(reply->assistant_message, (Json{{"content", body["content"]}, {"role", "assistant"}}));
}

// OpenAi needs choices[0].message and Anthropic a content array; each missing shape gives its own
// error text.
TEST(DialectTest, RepliesWithoutTheirMessageFail) {
  struct Case {
    Dialect dialect;
    const char* body;
  } cases[] = {
      {Dialect::OpenAi, R"({})"},
      {Dialect::OpenAi, R"({"choices":[]})"},
      {Dialect::OpenAi, R"({"choices":[{"text":"x"}]})"},
      {Dialect::OpenAi, R"([1])"},
      {Dialect::Anthropic, R"({})"},
      {Dialect::Anthropic, R"({"content":"testo"})"},
  };
  for (const Case& c : cases) {
    auto reply = parse_reply(c.dialect, J(c.body));
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(reply.error(), c.dialect == Dialect::OpenAi
                                 ? "risposta del modello senza choices[0].message"
                                 : "risposta del modello senza content");
  }
}

// The sum of input and output tokens is clamped at INT64_MAX instead of overflowing.
TEST(DialectTest, TokensSaturate) {
  auto reply = parse_reply(Dialect::Anthropic,
                           J(R"({"content":[],"usage":{"input_tokens":9223372036854775807,
                                 "output_tokens":9223372036854775807}})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->tokens, INT64_MAX);
}

}  // namespace
}  // namespace quillon
