// Delivery assembly from frames built by hand: no broker needed.
#include "rabbitmq/assembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rabbitmq/amqp_values.hpp"

namespace rabbitmq::detail {
namespace {

// Plays the part of the connection: Deliver starts a delivery, then Header and Body pass in one
// frame each and return what the assembler makes of it. A delivery comes back from the frame that
// completes it, and nullopt from the others.
class AssemblyTest : public ::testing::Test {
 protected:
  void Deliver(std::uint64_t tag, std::uint64_t generation = 7) {
    amqp_basic_deliver_t deliver{};
    deliver.consumer_tag = amqp_cstring_bytes("ctag");
    deliver.delivery_tag = tag;
    deliver.redelivered = 1;
    assembler_.Begin(deliver, generation);
  }

  std::optional<Delivery> Header(std::uint64_t body_size) {
    // The flags say which properties are present. The content type has no flag here, so the
    // delivery must report it as nullopt and not as an empty text.
    properties_._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                         AMQP_BASIC_MESSAGE_ID_FLAG;
    properties_.reply_to = Bytes(reply_to_);
    properties_.correlation_id = Bytes(correlation_id_);
    properties_.message_id = Bytes(message_id_);
    amqp_frame_t frame{};
    frame.frame_type = AMQP_FRAME_HEADER;
    frame.channel = 1;
    frame.payload.properties.class_id = AMQP_BASIC_CLASS;
    frame.payload.properties.body_size = body_size;
    // The frame points at the decoded properties instead of holding them, so they live in the
    // fixture, and the next Header call overwrites them.
    frame.payload.properties.decoded = &properties_;
    return assembler_.Take(frame);
  }

  std::optional<Delivery> Body(const std::string& fragment) {
    // The text is kept in the fixture because amqp_bytes_t is a pointer and a length. A later
    // push_back may move the strings, so the assembler must not rely on an earlier fragment's
    // memory.
    fragments_.push_back(fragment);
    amqp_frame_t frame{};
    frame.frame_type = AMQP_FRAME_BODY;
    frame.channel = 1;
    frame.payload.body_fragment = Bytes(fragments_.back());
    return assembler_.Take(frame);
  }

  DeliveryAssembler assembler_;
  amqp_basic_properties_t properties_{};
  std::string reply_to_ = "amq.rabbitmq.reply-to.x";
  std::string correlation_id_ = "corr-1";
  std::string message_id_ = "msg-1";
  std::vector<std::string> fragments_;
};

TEST_F(AssemblyTest, ABodyInSeveralFramesMakesOneDeliveryWithItsProperties) {
  Deliver(42);
  // The announced 11 bytes are the 6 of "hello " and the 5 of "world", so the second body frame
  // completes the delivery.
  EXPECT_EQ(Header(11), std::nullopt);
  EXPECT_EQ(Body("hello "), std::nullopt);
  const auto delivery = Body("world");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "hello world");
  EXPECT_EQ(delivery->delivery_tag, 42u);
  EXPECT_EQ(delivery->consumer_tag, "ctag");
  EXPECT_TRUE(delivery->redelivered);
  EXPECT_EQ(delivery->channel_generation, 7u);
  EXPECT_EQ(delivery->reply_to, reply_to_);
  EXPECT_EQ(delivery->correlation_id, "corr-1");
  EXPECT_EQ(delivery->message_id, "msg-1");
  EXPECT_EQ(delivery->content_type, std::nullopt);
  // Complete: a stray frame after it starts nothing.
  EXPECT_EQ(Body("more"), std::nullopt);
}

// AMQP sends no body frame for a body of size zero. Waiting for one would hold the delivery back
// for good.
TEST_F(AssemblyTest, AnEmptyBodyIsCompleteWithItsHeader) {
  Deliver(1);
  const auto delivery = Header(0);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "");
}

TEST_F(AssemblyTest, FramesOutOfOrderAreIgnored) {
  EXPECT_EQ(Body("no delivery under way"), std::nullopt);
  // After a Deliver this header would complete an empty delivery at once; with none begun it must
  // yield nothing.
  EXPECT_EQ(Header(0), std::nullopt);
  Deliver(2);
  // A body before its header would otherwise end the delivery at once.
  EXPECT_EQ(Body("early"), std::nullopt);
  EXPECT_EQ(Header(2), std::nullopt);
  EXPECT_EQ(Header(0), std::nullopt) << "a second header is not taken";
  // Twelve bytes arrive where two were announced, so the text is cut to "ok".
  const auto delivery = Body("okAndTooLong");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "ok") << "nothing past the announced size";
}

// The first delivery has 4 of its 10 bytes when the next begins. Had they been kept, the new body
// would start with "part" instead of being "new".
TEST_F(AssemblyTest, AnIncompleteDeliveryIsDroppedByTheNextOrByAReset) {
  Deliver(3);
  ASSERT_EQ(Header(10), std::nullopt);
  ASSERT_EQ(Body("part"), std::nullopt);
  Deliver(4);
  ASSERT_EQ(Header(3), std::nullopt);
  const auto delivery = Body("new");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->delivery_tag, 4u);
  EXPECT_EQ(delivery->body, "new");

  Deliver(5);
  ASSERT_EQ(Header(4), std::nullopt);
  assembler_.Reset();
  // These 4 bytes are just what the header announced, so without the reset they would have
  // completed the delivery.
  EXPECT_EQ(Body("gone"), std::nullopt);
}

}  // namespace
}  // namespace rabbitmq::detail
