// quorvex: tagged messages multiplexed over one connected stream socket.
// Includes the whole public interface and nothing else: the receiving machinery
// (Watcher, Thread, FrameReader, BufferPool and what is in namespace detail) has headers
// of its own, which say so.
#pragma once

#include "quorvex/address.hpp"
#include "quorvex/budgetpolicy.hpp"
#include "quorvex/connection.hpp"
#include "quorvex/bytebuffer.hpp"
#include "quorvex/deadline.hpp"
#include "quorvex/encoding.hpp"
#include "quorvex/ending.hpp"
#include "quorvex/endpoint.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/framecodec.hpp"
#include "quorvex/manager.hpp"
#include "quorvex/managercounters.hpp"
#include "quorvex/queue.hpp"
#include "quorvex/queueitem.hpp"
#include "quorvex/receiveservice.hpp"
#include "quorvex/reconnectingclient.hpp"
#include "quorvex/sender.hpp"
#include "quorvex/server.hpp"
#include "quorvex/socket.hpp"
#include "quorvex/version.hpp"
