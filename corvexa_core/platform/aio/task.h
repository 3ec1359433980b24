// aio::Task<T>, the coroutine type of the library's asynchronous operations,
// without the rest of Asio: enough to declare coroutines. Awaiting or running
// one needs platform/aio/aio.h.
#ifndef CORVEXA_CORE_PLATFORM_AIO_TASK_H_
#define CORVEXA_CORE_PLATFORM_AIO_TASK_H_

#if defined(BOOST_ASIO_USE_TS_EXECUTOR_AS_DEFAULT)
#include <boost/asio/awaitable.hpp>
#else
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio
#endif

namespace corvexa_core::aio {

template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace corvexa_core::aio

#endif  // CORVEXA_CORE_PLATFORM_AIO_TASK_H_
