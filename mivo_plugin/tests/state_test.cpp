/*
 * Exercises the slot that guards a shared value with a lock, and the plugin state built from such
 * slots. The first two cases take a slot through put, get, with_shared and take, showing that an
 * empty slot answers null and that a throwing reader does not leave it locked. The last case shows
 * that copies of a plugin share one state while a second init makes its own.
 */
#include "mivo_plugin/state.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_plugin/plugin.hpp"

namespace {

using mivo::plugin::Slot;

TEST(Slot, holds_puts_and_takes_one_shared_value) {
  Slot<int> slot;
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(slot.get(), nullptr);
  slot.put(std::make_shared<int>(7));
  ASSERT_TRUE(slot.holds());
  auto copy = slot.get();
  EXPECT_EQ(*copy, 7);
  slot.put(std::make_shared<int>(8));  // a reader keeps what it copied out
  EXPECT_EQ(*copy, 7);
  EXPECT_EQ(*slot.get(), 8);
  auto taken = slot.take();
  EXPECT_EQ(*taken, 8);
  EXPECT_FALSE(slot.holds());
  EXPECT_EQ(slot.take(), nullptr);
}

TEST(Slot, an_exception_under_the_read_lock_leaves_the_slot_usable) {
  Slot<int> slot;
  EXPECT_FALSE(slot.with_shared([](int&) { ADD_FAILURE() << "empty slot ran the function"; }));
  slot.put(std::make_shared<int>(1));
  EXPECT_THROW(slot.with_shared([](int&) { throw std::runtime_error("broadcast failed"); }), std::runtime_error);
  // Neither the write lock nor later readers are blocked by the failed reader.
  std::thread writer([&] { slot.put(std::make_shared<int>(2)); });
  // If the failed reader still held its lock, put would block and this join would hang rather than
  // report a failed expectation.
  writer.join();
  int seen = 0;
  EXPECT_TRUE(slot.with_shared([&](int& v) { seen = v; }));
  EXPECT_EQ(seen, 2);
}

TEST(MivoState, copies_of_the_plugin_share_one_state_whose_slots_start_empty) {
  auto plugin = mivo::plugin::init();
  auto copy = plugin;
  EXPECT_EQ(plugin.state().get(), copy.state().get());
  EXPECT_NE(plugin.state().get(), mivo::plugin::init().state().get());
  EXPECT_FALSE(plugin.state()->core.holds());
  EXPECT_FALSE(plugin.state()->ws_handle.holds());
  EXPECT_FALSE(plugin.state()->python.holds());
}

}  // namespace
