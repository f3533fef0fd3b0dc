/*
 * Checks replies as exact text, then sends one back through the request parser, as both sides
 * share the same line format. The expected strings depend on header names being ordered by byte
 * value, so Server comes before aenflag and aenflag before content-length. The serializer writes
 * into the buffer it gets, which the first and last tests count on.
 */
#include "wexxdtp/ResponseSerializer.h"

#include <gtest/gtest.h>

#include "wexutils/Utils.h"
#include "wexxdtp/ParseRequestData.h"

namespace {

using namespace TorvikServer::WexNetIO4;
using TorvikServer::WexUtils::Utils;

TEST(ResponseSerializer, HttpStyleReplyLineByLine) {
  ResponseBuffer reply;
  reply.command_ = "HTTP/1.1";
  reply.params_ = {"200", "OK"};
  reply.headers_["content-length"] = "2";
  reply.headers_["aenflag"] = "7";  // a handler's value is replaced
  reply.content_ = "ab";
  EXPECT_EQ("HTTP/1.1 200 OK\naenflag:0\ncontent-length:2\n\nab",
            ResponseSerializer(Utils::instance()).serialize(reply));
  EXPECT_EQ("0", reply.headers_["aenflag"]);
}

TEST(ResponseSerializer, EscapesParametersAndValuesButNotTheCommandOrNames) {
  ResponseBuffer reply;
  reply.command_ = "A%B";
  reply.params_ = {"x y", "", "50%"};
  reply.headers_["Server"] = "line\nbreak";
  // The empty parameter shows as two blanks in a row, and a percent sign is doubled.
  EXPECT_EQ("A%B x%20y  50%%\nServer:line%0Abreak\naenflag:0\n\n",
            ResponseSerializer(Utils::instance()).serialize(reply));
  ResponseBuffer bare;
  bare.command_ = "AVGOA";
  EXPECT_EQ("AVGOA\naenflag:0\n\n", ResponseSerializer(Utils::instance()).serialize(bare));
}

TEST(ResponseSerializer, WhatIsWrittenParsesBackTheSame) {
  ResponseBuffer reply;
  reply.command_ = "AVSNS";
  reply.params_ = {"a b", "c%d", ""};
  reply.headers_ = {{"fromaddr", "10.0.0.1"}, {"note", "two words\nand a line"}};
  // The length is given because the zero byte would otherwise end the literal; 4 + 1 + 5 bytes
  // make 10.
  reply.content_ = std::string("body\0bytes", 10);
  // Set by hand, as the serializer adds no length of its own and the parser needs it to find the
  // body.
  reply.headers_["content-length"] = std::to_string(reply.content_.size());
  std::string wire = ResponseSerializer(Utils::instance()).serialize(reply);
  const std::size_t length = wire.size();
  wire.push_back('\0');
  ParseRequestData parser(Utils::instance());
  std::size_t position = 0;
  parser.parseText(wire.data(), length, position);
  ASSERT_EQ(kXdtpStateDone, parser.state());
  const RequestBuffer& back = *parser.request();
  EXPECT_EQ(reply.command_, back.command_);
  EXPECT_EQ(reply.params_, back.params_);
  // Holds because serialize has put aenflag into reply.headers_ too.
  EXPECT_EQ(reply.headers_, back.headers_);
  EXPECT_EQ(reply.content_, back.content_);
}

}  // namespace
