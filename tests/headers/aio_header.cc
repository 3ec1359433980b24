// aio.h is what a coroutine needs to run and wait; gather, spawning and the
// io_context stay out of it.
#include "corvexa_core/platform/aio/aio.h"

#ifdef BOOST_ASIO_EXPERIMENTAL_PARALLEL_GROUP_HPP
#error "aio.h includes Asio's parallel groups (gather belongs in gather.h)"
#endif
#ifdef BOOST_ASIO_CO_SPAWN_HPP
#error "aio.h includes co_spawn"
#endif
#ifdef BOOST_ASIO_IO_CONTEXT_HPP
#error "aio.h includes io_context"
#endif
