// The node cache's clock: a node used since the hand last passed stays, the
// memory held stays within the bound, and a node that goes is freed, so the
// weak child links that pointed at it come back empty.
#include <gtest/gtest.h>

#include <map>

#include "corvane/internal/Reader.h"

namespace corvane {
namespace {

std::shared_ptr<const Node> MakeNode(uint64_t paddr, size_t bytes = 4096) {
    auto node = std::make_shared<Node>();
    node->paddr = paddr;
    node->block.resize(bytes);
    return node;
}

TEST(NodeCache, ClockKeepsUsedNodesAndFreesTheOthers) {
    NodeCache cache(4 * MakeNode(0)->MemoryBytes());
    std::map<uint64_t, std::weak_ptr<const Node>> links;  // as index nodes hold their children
    for (uint64_t b = 1; b <= 5; ++b) {
        auto node = MakeNode(b);
        links[b] = node;
        cache.Insert(std::move(node));
        EXPECT_LE(cache.BytesHeld(), cache.MaxBytes());
    }
    ASSERT_EQ(cache.Count(), 4u);
    int gone = 0;
    for (auto &[b, link] : links) gone += link.expired();
    EXPECT_EQ(gone, 1) << "exactly the node that went is freed";

    // Every node but one is used again, some through the index, some through
    // a link: the next insert takes the one left unused.
    uint64_t victim = 0;
    for (auto &[b, link] : links) {
        auto node = link.lock();
        if (!node) continue;
        if (!victim) victim = b;
        else if (b % 2) {
            ASSERT_TRUE(cache.Find(b));
        } else {
            node->used = true;
        }
    }
    cache.Insert(MakeNode(6));
    EXPECT_LE(cache.BytesHeld(), cache.MaxBytes());
    EXPECT_FALSE(cache.Find(victim));
    EXPECT_TRUE(links[victim].expired());
    for (auto &[b, link] : links) {
        if (b != victim && !link.expired()) {
            EXPECT_TRUE(cache.Find(b)) << b;
        }
    }
    EXPECT_TRUE(cache.Find(6));

    // A node bigger than the whole bound still goes in, alone.
    cache.Insert(MakeNode(7, 8 * 4096));
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_TRUE(cache.Find(7));
}

}  // namespace
}  // namespace corvane
