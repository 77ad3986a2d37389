// Connections to the MQTT broker and subscriptions turned into queues of received messages.
//
// A process-wide registry (Registry) holds one Broker per configured broker name. A broker has an
// admin client (connected with the configured user name and password) and may hold further
// clients keyed by user name, and clients with a fixed id whose session the broker keeps while
// they are away (Broker::OpenSession). A subscription (Subscriber), once added to a client,
// delivers every message received on its topic filter, as a Message, into its own hand-over queue.
//
// Threads: the MQTT library calls its handlers on its own threads, one message at a time. A
// message waits there until the subscription's reader takes it; the event loop never waits for
// the library: every connect, subscribe, unsubscribe and disconnect wait runs on the blocking pool.
// Every Task of these headers runs on the event loop (task::executor()).
#pragma once

#include "internal/mq/broker.hpp"      // Broker, BrokerConfig, the REST administration
#include "internal/mq/client.hpp"      // Client
#include "internal/mq/config.hpp"      // ClientConfig, as the configuration document names it
#include "internal/mq/message.hpp"     // Message, MessageQueue
#include "internal/mq/registry.hpp"    // Registry, mgrInit, ClientInit
#include "internal/mq/settings.hpp"    // Settings
#include "internal/mq/subscriber.hpp"  // Subscriber, topicMatches
