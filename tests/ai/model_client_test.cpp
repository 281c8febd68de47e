// One model exchange over real HTTP against a fake model service on 127.0.0.1.
#include <gtest/gtest.h>

#include "ai/model_client.h"
#include "support/fake_model.h"

namespace quillon {
namespace {

using testing::FakeModel;

Json J(const char* text) {
  return Json::parse(text);
}

// The request path shows that the base URL's trailing slash is not doubled: "/v1/" plus the
// endpoint gives "/v1/chat/completions". The key travels as a Bearer token.
TEST(ModelClientTest, OpenAiExchange) {
  FakeModel model;
  // The scripted reply holds one tool call and a usage of 17 tokens, which must come back
  // unchanged as reply->tokens.
  model.script(testing::openai_tool_calls({{"c1", "cerca", R"({"q":"x"})"}}, 17));
  Json ai = {{"base_url", model.url() + "/v1/"}, {"api_key", "sk-segreta"}, {"model", "m"}};
  AiSettings settings = read_ai_settings(ai, Dialect::OpenAi);
  ModelClient client;
  auto reply =
      ask_model(client, Dialect::OpenAi, settings, {J(R"({"content":"hi","role":"user"})")});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->tokens, 17);
  ASSERT_EQ(reply->calls.size(), 1u);
  EXPECT_EQ(reply->calls[0].name, "cerca");

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-segreta");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body is compared as exact text: members sorted by key, no blanks, and the defaults
  // max_tokens 4096 and temperature 0.3 filled in, since the settings give neither.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("temperature":0.3})");
}

// This dialect posts to "/messages" directly under the base URL and carries the key in x-api-key,
// with no Authorization header.
TEST(ModelClientTest, AnthropicExchange) {
  FakeModel model;
  // The two counts scripted here add up to the reported tokens: 3 + 4 = 7.
  model.script(testing::anthropic_text("Pronto.", 3, 4));
  Json ai = {{"base_url", model.url()}, {"system_prompt", "S"}, {"api_key", "ak"}};
  AiSettings settings = read_ai_settings(ai, Dialect::Anthropic);
  ModelClient client;
  auto reply = ask_model(client, Dialect::Anthropic, settings, {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text, "Pronto.");
  EXPECT_EQ(reply->tokens, 7);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "ak");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  // "system_prompt" is sent as "system". A missing model is sent as an empty string and an empty
  // history as an empty array.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":4096,"messages":[],"model":"","system":"S","temperature":0.3})");
}

// Each case must come back as an error text, never as a reply. Only the non-JSON case is checked
// by prefix, because the parser's own message follows it.
TEST(ModelClientTest, FailureTexts) {
  // 2,000 two-byte characters: the text keeps 500 characters, that is 1,000 bytes.
  std::string long_body;
  for (int i = 0; i < 2000; ++i) long_body += "è";
  std::string first_500;
  for (int i = 0; i < 500; ++i) first_500 += "è";

  struct Case {
    const char* name;
    Dialect dialect;
    testing::ModelReplyScript reply;
    std::string error_prefix;  // the whole text when `exact`
    bool exact;
  } cases[] = {
      {"status 429",
       Dialect::OpenAi,
       {429, long_body, "text/plain"},
       "il modello ha risposto HTTP 429: " + first_500,
       true},
      {"status 500, empty body",
       Dialect::Anthropic,
       {500, "", "text/plain"},
       "il modello ha risposto HTTP 500: ",
       true},
      {"not JSON",
       Dialect::OpenAi,
       {200, "<html>", "text/html"},
       "risposta del modello non JSON: Failed to read JSON: ",
       false},
      {"no choices", Dialect::OpenAi, testing::json_reply(J(R"({"choices":[]})")),
       "risposta del modello senza choices[0].message", true},
      {"no content", Dialect::Anthropic, testing::json_reply(J(R"({"content":null})")),
       "risposta del modello senza content", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model;
    model.script(c.reply);
    // Settings made only of a base URL, so no key and no model are sent.
    AiSettings settings = read_ai_settings(Json{{"base_url", model.url()}}, c.dialect);
    auto reply = ask_model(ModelClient(), c.dialect, settings, {});
    ASSERT_FALSE(reply);
    if (c.exact) {
      EXPECT_EQ(reply.error(), c.error_prefix);
    } else {
      // rfind at position 0 is a starts-with test. The size check makes sure some reason follows
      // the prefix.
      EXPECT_EQ(reply.error().rfind(c.error_prefix, 0), 0u) << reply.error();
      EXPECT_GT(reply.error().size(), c.error_prefix.size());
    }
  }
}

// An empty base URL and a loopback port with no listener must both fail before any reply, each
// with a reason after the fixed prefix.
TEST(ModelClientTest, UnreachableModel) {
  for (const char* base_url : {"", "http://127.0.0.1:1"}) {
    AiSettings settings = read_ai_settings(Json{{"base_url", base_url}}, Dialect::OpenAi);
    auto reply = ask_model(ModelClient(), Dialect::OpenAi, settings, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().rfind("modello irraggiungibile: ", 0), 0u) << reply.error();
    EXPECT_GT(reply.error().size(), std::string("modello irraggiungibile: ").size());
  }
}

// The key must not reach the error text by either path: a 401 body that echoes it, or a 200 body
// that is not valid JSON because the key sits in it bare.
TEST(ModelClientTest, ApiKeyNeverInAFailureText) {
  const std::string key = "sk-live-0123456789";
  struct Case {
    testing::ModelReplyScript reply;
  } cases[] = {
      {{401, "{\"error\":\"Incorrect API key provided: " + key + "\"}", "application/json"}},
      {{200, "{\"echo\": " + key + "}", "application/json"}},  // the reader quotes the token
  };
  for (const Case& c : cases) {
    FakeModel model;
    model.script(c.reply);
    AiSettings settings =
        read_ai_settings(Json{{"base_url", model.url()}, {"api_key", key}}, Dialect::OpenAi);
    auto reply = ask_model(ModelClient(), Dialect::OpenAi, settings, {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().find(key), std::string::npos) << reply.error();
  }
}

}  // namespace
}  // namespace quillon
