/*
 * Encodes and decodes a tagged, big-endian property format, frames messages with a four-byte
 * length prefix, and moves frames and passed descriptors over a Unix socket. Encoding writes a tag
 * byte, then a fixed-width or length-prefixed payload; arrays and dictionaries put an element
 * count before their items. Decoder reverses this, bounding every length by the bytes left and
 * charging values and estimated memory against DecodeLimits. FrameReader accumulates received
 * bytes and cuts complete bodies out of them. ReadFrame drives it with poll and recvmsg until a
 * body is ready, and SendAll pushes a frame and at most one descriptor with non-blocking sendmsg.
 */
#include "platform/sim/machine_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/big_endian.h"

namespace platform::wire {
namespace {

// Writes four bytes, most significant first.
void PutU32(std::string* out, uint32_t v) {
  uint8_t b[4];
  StoreBe32(b, v);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// Writes the high word first, so the integer 1 encodes as seven zero bytes followed by 1.
void PutU64(std::string* out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

// Writes a 32-bit length, then the raw bytes, the layout that the decoder's Bytes reads back.
void PutBytes(std::string* out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

// What decoded values cost, as the decoder charges it against DecodeLimits::max_bytes:
// a value's slot in its array (or the root), the shared block and header of an
// array or dictionary, a dictionary entry's tree node, and payload bytes.
// What a frame reader keeps of its buffer's capacity between frames.
constexpr size_t kRetainedBuffer = 64u << 10;

constexpr size_t kSlotCost = sizeof(Property);
constexpr size_t kContainerCost = 64;
// These are estimates that bound what a decode may build; the entry cost adds a few pointers to
// the stored pair to cover the tree node.
constexpr size_t kEntryCost = sizeof(PropertyDictionary::value_type) + 4 * sizeof(void*);

// Reads values out of an untrusted buffer; every step checks what is left, and what
// decoding has cost so far against the limits.
class Decoder {
 public:
  // Keeps only a view, so the input bytes must outlive the decoder.
  Decoder(std::string_view bytes, const DecodeLimits& limits) : bytes_(bytes), limits_(limits) {}
  bool at_end() const { return position_ == bytes_.size(); }
  // Why Value() failed: EBADMSG or E2BIG.
  int error() const { return over_budget_ ? E2BIG : EBADMSG; }

  std::optional<Property> Root() {
    // The root's slot is charged here because no enclosing array charged it.
    if (!Charge(0, kSlotCost)) return std::nullopt;
    return Value(0);
  }

  // The integer entry `key` of a dictionary body; the other entries are stepped over
  // without building anything.
  std::optional<int64_t> TopLevelInteger(std::string_view wanted) {
    uint8_t tag = 0;
    uint32_t count = 0;
    // Only the dictionary header is checked up front, with the same five-bytes-per-entry bound as
    // Value. Nothing is charged against the limits.
    if (!U8(&tag) || tag != 'D' || !U32(&count) || count > left() / 5) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      if (!Bytes(&key)) return std::nullopt;
      // Nine bytes are the 'i' tag and its eight-byte value. A matching key whose value is not an
      // integer is stepped over, and the search goes on.
      if (key == wanted && left() >= 9 && bytes_[position_] == 'i') {
        ++position_;
        uint64_t v = 0;
        (void)U64(&v);  // nine bytes are there
        return static_cast<int64_t>(v);
      }
      if (!Skip(1)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::optional<Property> Value(int depth) {
    // Nesting beyond kMaxNesting counts as over budget, so it reports E2BIG rather than EBADMSG.
    if (depth > kMaxNesting) {
      over_budget_ = true;
      return std::nullopt;
    }
    // Each value, leaf or container, costs one against max_values before its tag is read.
    if (!Charge(1, 0)) return std::nullopt;
    uint8_t tag = 0;
    if (!U8(&tag)) return std::nullopt;
    switch (tag) {
      case 's': {
        std::string_view s;
        if (!Bytes(&s) || !Charge(0, s.size())) return std::nullopt;
        return Property::String(s);
      }
      case 'd': {
        std::string_view s;
        if (!Bytes(&s) || !Charge(0, s.size())) return std::nullopt;
        return Property::Data(s.data(), s.size());
      }
      case 'i': {
        uint64_t v = 0;
        if (!U64(&v)) return std::nullopt;
        return Property::Integer(static_cast<int64_t>(v));
      }
      case 't': return Property::Boolean(true);
      case 'f': return Property::Boolean(false);
      case 'r': {
        uint64_t v = 0;
        if (!U64(&v)) return std::nullopt;
        return Property::Real(std::bit_cast<double>(v));
      }
      case 'a': {
        uint32_t count = 0;
        // Every element takes at least one byte: a count beyond what is left is a lie.
        if (!U32(&count) || count > left()) return std::nullopt;
        // The slots are charged before they are reserved, and elements the budget
        // cannot hold refuse the body before any of them is decoded.
        if (!Fits(count) || !Charge(0, kContainerCost + size_t{count} * kSlotCost)) {
          return std::nullopt;
        }
        PropertyArray items;
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          auto item = Value(depth + 1);
          if (!item) return std::nullopt;
          items.push_back(std::move(*item));
        }
        return Property::Array(std::move(items));
      }
      case 'D': {
        uint32_t count = 0;
        // Every entry takes at least five bytes (key length and a tag).
        if (!U32(&count) || count > left() / 5) return std::nullopt;
        // Entries are charged before decoding; each key's bytes are charged as it is read. A
        // repeated key keeps its last value, since insert_or_assign overwrites.
        if (!Fits(count) || !Charge(0, kContainerCost + size_t{count} * kEntryCost)) {
          return std::nullopt;
        }
        PropertyDictionary entries;
        for (uint32_t i = 0; i < count; ++i) {
          std::string_view key;
          if (!Bytes(&key) || !Charge(0, key.size())) return std::nullopt;
          auto item = Value(depth + 1);
          if (!item) return std::nullopt;
          entries.insert_or_assign(std::string(key), std::move(*item));
        }
        return Property::Dictionary(std::move(entries));
      }
      // An unknown tag is malformed and reports EBADMSG.
      default: return std::nullopt;
    }
  }

  // Steps over one value, checking it as Value() does but building nothing.
  bool Skip(int depth) {
    // Applies the same length and count bounds as Value but charges nothing, so only depth and
    // input size limit its work.
    uint8_t tag = 0;
    if (depth > kMaxNesting || !U8(&tag)) return false;
    std::string_view s;
    uint64_t v = 0;
    uint32_t count = 0;
    switch (tag) {
      case 's':
      case 'd': return Bytes(&s);
      case 'i':
      case 'r': return U64(&v);
      case 't':
      case 'f': return true;
      case 'a':
        if (!U32(&count) || count > left()) return false;
        for (uint32_t i = 0; i < count; ++i) {
          if (!Skip(depth + 1)) return false;
        }
        return true;
      case 'D':
        if (!U32(&count) || count > left() / 5) return false;
        for (uint32_t i = 0; i < count; ++i) {
          if (!Bytes(&s) || !Skip(depth + 1)) return false;
        }
        return true;
      default: return false;
    }
  }

  // Whether `values` more values stay within the limit (without charging them).
  bool Fits(size_t values) {
    // Compares against the room left rather than adding, so the sum cannot overflow. Once
    // over_budget_ is set, every later Fits returns false.
    if (values > limits_.max_values - values_) over_budget_ = true;
    return !over_budget_;
  }
  bool Charge(size_t values, size_t bytes) {
    // Example: with max_bytes 100 and 90 used, a charge of 20 is refused and marks the decode over
    // budget.
    if (values > limits_.max_values - values_ || bytes > limits_.max_bytes - bytes_used_) {
      over_budget_ = true;
      return false;
    }
    values_ += values;
    bytes_used_ += bytes;
    return true;
  }

  size_t left() const { return bytes_.size() - position_; }
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = static_cast<uint8_t>(bytes_[position_++]);
    return true;
  }
  bool U32(uint32_t* v) {
    if (left() < 4) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes_.data() + position_);
    *v = LoadBe32(p);
    position_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t hi = 0, lo = 0;
    if (!U32(&hi) || !U32(&lo)) return false;
    *v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  // The view points into the input; n is checked against what is left before substr takes it.
  bool Bytes(std::string_view* s) {
    uint32_t n = 0;
    if (!U32(&n) || n > left()) return false;
    *s = bytes_.substr(position_, n);
    position_ += n;
    return true;
  }

  std::string_view bytes_;
  const DecodeLimits limits_;
  size_t position_ = 0;
  size_t values_ = 0;
  size_t bytes_used_ = 0;
  bool over_budget_ = false;
};

// Each EINTR restarts poll with the full timeout. A positive result only means some event was
// reported, which can be an error or hangup as well as readiness.
int WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 0;
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

// The descriptor count comes from the control message length minus its header. Each descriptor
// goes to the caller, or is closed here when the caller collects none.
void TakeDescriptors(msghdr* message, std::vector<int>* received_fds) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (received_fds != nullptr) {
        received_fds->push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
}

}  // namespace

// Integers and reals take eight bytes after their tag, booleans only the tag, and containers a
// 32-bit count before their items. Dictionary entries are written in the map's iteration order.
void EncodeProperty(const Property& value, std::string* out) {
  switch (value.type()) {
    case Property::Type::kString:
      out->push_back('s');
      PutBytes(out, *value.AsString());
      break;
    case Property::Type::kData: {
      const PropertyData& d = *value.AsData();
      out->push_back('d');
      PutBytes(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      break;
    }
    case Property::Type::kInteger:
      out->push_back('i');
      PutU64(out, static_cast<uint64_t>(*value.AsInteger()));
      break;
    case Property::Type::kBoolean: out->push_back(*value.AsBoolean() ? 't' : 'f'); break;
    case Property::Type::kReal:
      out->push_back('r');
      PutU64(out, std::bit_cast<uint64_t>(*value.AsReal()));
      break;
    case Property::Type::kArray: {
      const PropertyArray& a = *value.AsArray();
      out->push_back('a');
      PutU32(out, static_cast<uint32_t>(a.size()));
      for (const Property& item : a) EncodeProperty(item, out);
      break;
    }
    case Property::Type::kDictionary: {
      const PropertyDictionary& d = *value.AsDictionary();
      out->push_back('D');
      PutU32(out, static_cast<uint32_t>(d.size()));
      for (const auto& [key, item] : d) {
        PutBytes(out, key);
        EncodeProperty(item, out);
      }
      break;
    }
  }
}

// Bytes left after a complete root value make the input malformed; out is left untouched on any
// failure.
int DecodePropertyWithin(std::string_view bytes, const DecodeLimits& limits, Property* out) {
  Decoder decoder(bytes, limits);
  auto value = decoder.Root();
  if (!value) return decoder.error();
  if (!decoder.at_end()) return EBADMSG;
  *out = std::move(*value);
  return 0;
}

std::optional<int64_t> PeekInteger(std::string_view body, std::string_view key) {
  // Reads one top-level integer of a message body under kMessageLimits without building the
  // dictionary.
  return Decoder(body, kMessageLimits).TopLevelInteger(key);
}

std::optional<Property> DecodeProperty(std::string_view bytes, const DecodeLimits& limits) {
  Property value;
  if (DecodePropertyWithin(bytes, limits, &value) != 0) return std::nullopt;
  return value;
}

// Reserves four bytes, encodes after them, then stores the body length there: a Boolean true gives
// 00 00 00 01 followed by 't'.
std::string EncodeFrame(const Property& message) {
  std::string frame(4, '\0');
  EncodeProperty(message, &frame);
  uint32_t n = static_cast<uint32_t>(frame.size() - 4);
  StoreBe32(reinterpret_cast<uint8_t*>(frame.data()), n);
  return frame;
}

void FrameReader::Feed(const char* bytes, size_t length) {
  // After a failure nothing more is buffered until Reset.
  if (failed_) return;
  // Drop what was handed out before growing the buffer.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes, length);
}

void FrameReader::Reset() {
  std::string().swap(buffer_);  // assigning an empty string would keep the capacity
  consumed_ = 0;
  failed_ = false;
}

std::optional<std::string> FrameReader::Next() {
  // Frames are cut from buffer_ starting at consumed_. A length over max_body_ drops everything
  // and fails the reader, because a stream with a refused body cannot be followed further.
  if (failed_ || buffered() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + consumed_);
  uint32_t n = LoadBe32(p);
  if (n > max_body_) {
    Reset();
    failed_ = true;
    return std::nullopt;
  }
  // An incomplete body leaves the header in place until more bytes arrive.
  if (buffered() - 4 < n) return std::nullopt;
  std::string body = buffer_.substr(consumed_ + 4, n);
  consumed_ += 4 + size_t{n};
  // Fully drained: clearing in place lets the next Feed start at offset zero.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  // A large frame grew the buffer; an idle connection should not keep that memory.
  if (buffer_.capacity() > kRetainedBuffer && buffer_.capacity() / 4 > buffered()) {
    std::string(buffer_, consumed_).swap(buffer_);  // what is left, in its own size
    consumed_ = 0;
  }
  return body;
}

int SendAll(int socket_fd, std::string_view bytes, int fd_to_pass, int timeout_ms) {
  size_t sent = 0;
  // A negative fd_to_pass means there is no descriptor to send.
  bool fd_sent = fd_to_pass < 0;
  while (sent < bytes.size() || !fd_sent) {
    msghdr message{};
    iovec io{const_cast<char*>(bytes.data() + sent), bytes.size() - sent};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The descriptor rides on every attempt until one sendmsg transfers at least one byte; after
    // that, only the remaining bytes are sent.
    if (!fd_sent) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof(int));
    }
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. MSG_DONTWAIT turns a
    // full socket into EAGAIN, which then waits for POLLOUT for up to timeout_ms each time.
    ssize_t n = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFor(socket_fd, POLLOUT, timeout_ms) != 0) return -1;
        continue;
      }
      return -1;
    }
    if (n > 0) fd_sent = true;
    sent += static_cast<size_t>(n);
  }
  return 0;
}

// Does one recvmsg of up to 64 KiB with room for four descriptors; MSG_CMSG_CLOEXEC marks received
// descriptors close-on-exec. Returns 0 at end of stream, and -1 with errno set, EAGAIN included,
// when nothing is waiting.
ssize_t ReadAvailable(int socket_fd, FrameReader* reader, std::vector<int>* received_fds) {
  char buffer[64 * 1024];
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  for (;;) {
    msghdr message{};
    iovec io{buffer, sizeof buffer};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Descriptors are taken before the data is fed, even when the read returned no bytes.
    TakeDescriptors(&message, received_fds);
    if (n > 0) reader->Feed(buffer, static_cast<size_t>(n));
    return n;
  }
}

int ReadFrame(int socket_fd, FrameReader* reader, std::string* body,
              std::vector<int>* received_fds, int timeout_ms) {
  for (;;) {
    // A buffered body is returned before the socket is touched, so several frames from one read
    // come out one call at a time.
    if (auto next = reader->Next()) {
      *body = std::move(*next);
      return 0;
    }
    if (reader->failed()) {
      errno = EPROTO;
      return -1;
    }
    if (WaitFor(socket_fd, POLLIN, timeout_ms) != 0) return -1;
    ssize_t n = ReadAvailable(socket_fd, reader, received_fds);
    // Zero bytes means the peer closed, which is reported as ECONNRESET.
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    // EAGAIN after poll reported the socket ready loops back to poll.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

const std::string* GetString(const PropertyDictionary& m, std::string_view key) {
  // Each getter returns null or nullopt when the key is absent; otherwise the result comes from
  // the value's own accessor.
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsString();
}

std::optional<int64_t> GetInteger(const PropertyDictionary& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::nullopt : it->second.AsInteger();
}

std::optional<bool> GetBoolean(const PropertyDictionary& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::nullopt : it->second.AsBoolean();
}

const PropertyData* GetData(const PropertyDictionary& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsData();
}

const PropertyDictionary* GetDictionary(const PropertyDictionary& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsDictionary();
}

const PropertyArray* GetArray(const PropertyDictionary& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsArray();
}

}  // namespace platform::wire
