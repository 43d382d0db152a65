// A concurrent hash map keyed by text: a fixed number of shards, each an unordered map behind
// its own reader-writer lock. The registry, the process-wide maps and the traffic table are built
// on it. Every operation locks exactly one shard and releases it before returning, so no caller
// ever holds two shard locks; the callbacks run under the lock and must not block, wait or call
// back into the same map.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvik::server {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

template <class V, std::size_t ShardCount = 64>
class ShardedMap {
  public:
    using Map = TextMap<V>;

    // f(const Map&) under the read lock of the shard that holds `key`.
    template <class F>
    decltype(auto) read(std::string_view key, F&& f) const {
        const Shard& shard = shard_for(key);
        std::shared_lock lock(shard.mutex);
        return std::forward<F>(f)(static_cast<const Map&>(shard.map));
    }

    // f(Map&) under the write lock of the shard that holds `key`.
    template <class F>
    decltype(auto) write(std::string_view key, F&& f) {
        Shard& shard = shard_for(key);
        std::unique_lock lock(shard.mutex);
        return std::forward<F>(f)(shard.map);
    }

    // f(const Map&) for each shard in turn, each under its read lock. Other tasks may change
    // shards already visited.
    template <class F>
    void read_each_shard(F&& f) const {
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.mutex);
            f(static_cast<const Map&>(shard.map));
        }
    }

    // f(Map&) for each shard in turn, each under its write lock; f returns true to stop.
    template <class F>
    void write_each_shard(F&& f) {
        for (Shard& shard : shards_) {
            std::unique_lock lock(shard.mutex);
            if (f(shard.map))
                return;
        }
    }

  private:
    struct alignas(64) Shard {  // one cache line apart: no false sharing of locks
        mutable std::shared_mutex mutex;
        Map map;
    };

    Shard& shard_for(std::string_view key) { return shards_[index_of(key)]; }
    const Shard& shard_for(std::string_view key) const { return shards_[index_of(key)]; }
    static std::size_t index_of(std::string_view key) {
        // The map's own hash picks the bucket from the low bits; mix before taking the shard.
        std::size_t h = TextHash{}(key);
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 32;
        return h % ShardCount;
    }

    std::array<Shard, ShardCount> shards_;
};

}  // namespace norvik::server
