// A blocking byte stream over a non-blocking socket descriptor for Beast's synchronous reads and
// writes. A read or write that has to wait waits at most until the stream's deadline and ends
// early when the cancel descriptor becomes readable; none starts once the deadline has passed.
// Owned by one thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>

#include "base/context.h"

namespace httpd {

class FdStream {
 public:
  FdStream(int fd, int cancel_fd) : fd_(fd), cancel_fd_(cancel_fd) {}

  void SetDeadline(base::SteadyClock::time_point deadline) { deadline_ = deadline; }

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov{};
    const size_t count = Gather(buffers, iov);
    if (count == 0) return Clear(ec);
    // The bytes are tried for first: a request usually arrives with its connection, and a
    // poll that finds them there costs a system call for nothing.
    for (;;) {
      if (!InTime(ec)) return 0;
      const ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(count));
      if (n > 0) return Done(ec, n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(ec);
      if (!Await(POLLIN, ec)) return 0;
    }
  }

  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> iov{};
    const size_t count = Gather(buffers, iov);
    if (count == 0) return Clear(ec);
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      if (!InTime(ec)) return 0;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return Done(ec, n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(ec);
      if (!Await(POLLOUT, ec)) return 0;
    }
  }

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <typename Buffers>
  static size_t Gather(const Buffers& buffers, std::array<iovec, 16>& iov) {
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));  // NOLINT
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }

  static size_t Clear(boost::system::error_code& ec) {
    ec = {};
    return 0;
  }
  static size_t Done(boost::system::error_code& ec, ssize_t n) {
    ec = {};
    return static_cast<size_t>(n);
  }
  static size_t Fail(boost::system::error_code& ec) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }

  // False (with `ec` set) once the deadline has passed.
  bool InTime(boost::system::error_code& ec) const {
    if (base::SteadyClock::now() < deadline_) return true;
    ec = boost::asio::error::timed_out;
    return false;
  }

  // Waits until the socket is ready for `events`; false (with `ec` set) on deadline or cancel.
  bool Await(short events, boost::system::error_code& ec) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - base::SteadyClock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      std::array<pollfd, 2> fds{{{fd_, events, 0}, {cancel_fd_, POLLIN, 0}}};
      const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (rc < 0 && errno != EINTR) {
        Fail(ec);
        return false;
      }
      if (rc <= 0) continue;
      if (fds[1].revents != 0) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      if (fds[0].revents != 0) return true;
    }
  }

  int fd_;
  int cancel_fd_;
  base::SteadyClock::time_point deadline_ = base::SteadyClock::time_point::max();
};

}  // namespace httpd
