/*
 * Keeps one socket link to Ostrel Cloud for a printer. ensureConnected opens the socket and waits
 * for the connect event and then a welcome with a non-empty challenge, one attempt shared by
 * concurrent callers. Requests take a slot from _requests, register a listener for the reply
 * event, emit and wait with a time limit. Incoming events are matched against welcome and the
 * command names, then passed to listeners added with on. Disposal renews the Lifetime so suspended
 * coroutines of the old link see it gone, fails pending waits with OstrelLinkClosed and closes the
 * socket.
 */
#include "ostrel/ostrel_cloud_hub.h"

#include <QUrl>

#include <typeinfo>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "net/socket_io_client.h"

void OstrelCloudHub::SocketDeleter::operator()(SocketIoClient* socket) const {
    // Closing first stops the client before its deletion is handed to the event loop.
    socket->close();
    socket->deleteLater(); // we may be inside one of its callbacks
}

const QStringList& OstrelCloudHub::commandEvents() {
    // The thirteen event names forwarded to the command handler; the function-local static builds
    // the list once, on first use.
    static const QStringList events = {
        QStringLiteral("print"),          QStringLiteral("pause"),           QStringLiteral("resume"),
        QStringLiteral("cancel"),         QStringLiteral("bedclean"),        QStringLiteral("temperature"),
        QStringLiteral("command"),        QStringLiteral("customCommand"),   QStringLiteral("jogPrinter"),
        QStringLiteral("connectPrinter"), QStringLiteral("enableTimelapse"), QStringLiteral("update"),
        QStringLiteral("delete")};
    return events;
}

OstrelCloudHub::OstrelCloudHub(Credentials credentials, DisconnectCallback onDisconnected, QString serverUrl)
    : _credentials(std::move(credentials)), _onDisconnected(std::move(onDisconnected)),
      _serverUrl(std::move(serverUrl)) {}

OstrelCloudHub::~OstrelCloudHub() {
    // Disposal fails every pending wait, so coroutines still suspended on this hub resume with
    // OstrelLinkClosed.
    _dispose();
}

bool OstrelCloudHub::socketConnected() const {
    return _socket && _socket->connected();
}

QCoro::Task<void> OstrelCloudHub::ensureConnected() {
    // A connected socket is not enough: the link is ready only once a non-empty challenge has
    // arrived, and a disconnect clears it.
    if (socketConnected() && _challenge && !_challenge->isEmpty())
        co_return;
    auto alive = _lifetime.guard();
    if (_connecting) {
        // One attempt at a time: share its outcome.
        auto outcome = std::make_shared<OneShot<void>>();
        _attemptWaiters.push_back(outcome);
        co_await outcome->wait();
        if (!alive)
            throw OstrelLinkClosed();
        co_return;
    }
    _connecting = true;
    // The attempt's failure is captured instead of thrown so every waiter is released before it
    // propagates.
    std::exception_ptr failure;
    try {
        co_await _connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        throw OstrelLinkClosed(); // disposed meanwhile: a newer link owns the state now
    _connecting = false;
    // std::exchange takes the list and leaves it empty, so the next attempt starts with no waiters
    // even if one resumes at once.
    for (auto& waiter : std::exchange(_attemptWaiters, {})) {
        if (failure)
            waiter->fail(failure);
        else
            waiter->complete();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> OstrelCloudHub::_connect() {
    auto alive = _lifetime.guard();
    _closeSocket(); // queued requests keep their order: this connect may run inside one of them
    // The welcome completer is kept for _onSocketEvent to complete; both waits are tracked in
    // _openWaits so closing the socket fails them.
    auto welcome = std::make_shared<OneShot<QString>>();
    _welcomeCompleter = welcome;
    auto connected = std::make_shared<OneShot<void>>();
    const int connectWait = _trackWait(connected);
    const int welcomeWait = _trackWait(welcome);

    _socket.reset(new SocketIoClient(QUrl(_serverUrl)));
    _disposed = false;
    SocketIoClient* socket = _socket.get();
    SocketIoClient::Handlers handlers;
    // The handlers hold the one-shots by shared pointer, so they stay valid after this coroutine
    // ends.
    handlers.onConnect = [connected] { connected->complete(); };
    handlers.onConnectError = [connected](const QString& error) {
        connected->fail(
            std::make_exception_ptr(RorediError(error.isEmpty() ? QStringLiteral("connect error") : error)));
    };
    handlers.onDisconnect = [this, socket](const QString& reason) {
        // A late disconnect of a replaced client is dropped, so it neither clears the new link's
        // challenge nor reports a disconnect.
        if (_socket.get() != socket)
            return;
        _challenge.reset();
        // _disposed suppresses the callback for a disconnect caused by the hub's own disposal.
        if (!_disposed && _onDisconnected)
            _onDisconnected(reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
    };
    handlers.onEvent = [this](const QString& event, const Json& payload) { _onSocketEvent(event, payload); };
    socket->setHandlers(std::move(handlers));
    _wireHandlers();
    socket->open();

    try {
        // Two stages with separate limits: the transport connect under connectLimit, then the
        // challenge under welcomeLimit.
        co_await connected->wait(connectLimit, QStringLiteral("Ostrel connection timed out"));
        if (!alive)
            throw OstrelLinkClosed();
        co_await welcome->wait(welcomeLimit, QStringLiteral("Ostrel welcome challenge timed out"));
        if (!alive)
            throw OstrelLinkClosed();
    } catch (...) {
        // Only while the hub is alive are its tracked waits removed; after disposal _openWaits was
        // already emptied.
        if (alive) {
            _openWaits.erase(connectWait);
            _openWaits.erase(welcomeWait);
        }
        throw;
    }
    _openWaits.erase(connectWait);
    _openWaits.erase(welcomeWait);
}

void OstrelCloudHub::_wireHandlers() {
    // The command events are matched by name in _onSocketEvent once this flag is set.
    if (_commandEventsWired)
        return;
    _commandEventsWired = true;
}

void OstrelCloudHub::_onSocketEvent(const QString& event, const Json& payload) {
    // Taken before any handler runs, since the welcome, a command or a listener may dispose the
    // hub.
    auto alive = _lifetime.guard();
    _socketLog.received(event, payload);
    if (event == QLatin1String("welcome")) {
        // A challenge of any type is taken as text.
        const QString challenge = jsonFieldText(payload, "challenge").value_or(QString());
        _challenge = challenge;
        // An empty challenge is stored but does not complete the wait, so the attempt keeps
        // waiting until welcomeLimit.
        if (!challenge.isEmpty() && _welcomeCompleter)
            _welcomeCompleter->complete(challenge);
    } else if (_commandEventsWired && commandEvents().contains(event)) {
        // Each command runs as its own coroutine, so a slow handler does not hold up the listeners
        // below.
        spawn(_dispatchCommand(event, payload), QStringLiteral("Ostrel ") + event);
    }
    if (!alive)
        return;
    const auto it = _listeners.find(event);
    if (it == _listeners.end())
        return;
    const std::vector<ListenerEntry> handlers = it->second; // handlers may add or remove others
    for (const ListenerEntry& entry : handlers) {
        // Checked before each listener because an earlier one may have disposed the hub.
        if (!alive)
            return;
        entry.handler(payload);
    }
}

QCoro::Task<void> OstrelCloudHub::_dispatchCommand(QString event, Json payload) {
    // Non-object payloads are dropped without a log; without a handler the command is logged and
    // dropped.
    if (!payload.is_object())
        co_return;
    if (!_commandHandler) {
        appLog().warn(QStringLiteral("Ostrel: no command handler for ") + event);
        co_return;
    }
    if (event == QLatin1String("print"))
        appLog().event(QStringLiteral("Ostrel: print file jobId=%1 serial=%2")
                           .arg(jsonFieldText(payload, "jobId").value_or(QStringLiteral("null")),
                                jsonFieldText(payload, "serialNumber").value_or(QStringLiteral("null"))));
    const CommandHandler handler = _commandHandler; // the handler may replace itself
    try {
        // Every exception is logged and none is rethrown, so spawn never sees a command's failure.
        co_await handler(event, std::move(payload));
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("Ostrel: %1 failed: %2").arg(event, errorText(e)));
        // typeid gives the dynamic type of the caught exception for the debug line.
        appLog().debug(QStringLiteral("Ostrel command stack: ") + QString::fromLatin1(typeid(e).name()));
    } catch (...) {
        appLog().error(QStringLiteral("Ostrel: %1 failed: unknown error").arg(event));
    }
}

// Disposal is synchronous; the task completes at once.
QCoro::Task<void> OstrelCloudHub::disconnect() {
    _dispose();
    co_return;
}

void OstrelCloudHub::_dispose() {
    _disposed = true;
    _lifetime.renew(); // every coroutine of the old link now sees "gone" after its co_await
    _requests.reset();
    _connecting = false;
    const auto closed = std::make_exception_ptr(OstrelLinkClosed());
    // Waiters of an attempt still running get OstrelLinkClosed; the attempt itself sees its guard
    // gone and throws the same.
    for (auto& waiter : std::exchange(_attemptWaiters, {}))
        waiter->fail(closed);
    _closeSocket();
}

void OstrelCloudHub::_closeSocket() {
    // Closing also drops the command handler and every listener, so after a reconnect callers must
    // register them again.
    _commandHandler = nullptr;
    _listeners.clear();
    _socket.reset();
    _challenge.reset();
    _welcomeCompleter.reset();
    _commandEventsWired = false;
    _failOpenWaits();
}

void OstrelCloudHub::_failOpenWaits() {
    const auto closed = std::make_exception_ptr(OstrelLinkClosed());
    // The map is emptied first, then each stored fail callback gets OstrelLinkClosed.
    for (auto& [id, fail] : std::exchange(_openWaits, {}))
        fail(closed);
}

bool OstrelCloudHub::emitEvent(const QString& event, const Json& payload) {
    // Without a socket nothing is logged or sent and false is returned; otherwise the client's own
    // result is returned.
    if (!_socket)
        return false;
    _socketLog.sent(event, payload);
    return _socket->emitEvent(event, payload);
}

void OstrelCloudHub::flush() {
    if (_socket)
        _socket->flush();
}

int OstrelCloudHub::on(const QString& event, Listener handler) {
    // Ids come from a counter, so each registration gets its own id; listeners of one event run in
    // registration order.
    const int id = _nextListenerId++;
    _listeners[event].push_back({id, std::move(handler)});
    return id;
}

void OstrelCloudHub::off(const QString& event, int id) {
    const auto it = _listeners.find(event);
    if (it == _listeners.end())
        return;
    std::erase_if(it->second, [id](const ListenerEntry& e) { return e.id == id; });
    // An event left with no listeners is erased, so _onSocketEvent finds nothing for it.
    if (it->second.empty())
        _listeners.erase(it);
}

QCoro::Task<Json> OstrelCloudHub::hello(Json payload) {
    // hello and register share _request and differ only in event names and timeout text.
    return _request(QStringLiteral("hello"), QStringLiteral("helloResponse"), std::move(payload),
                    QStringLiteral("Ostrel hello timed out"));
}

QCoro::Task<Json> OstrelCloudHub::registerPrinter(Json payload) {
    return _request(QStringLiteral("register"), QStringLiteral("registerResponse"), std::move(payload),
                    QStringLiteral("Ostrel register timed out"));
}

QCoro::Task<Json> OstrelCloudHub::_request(QString event, QString responseEvent, Json payload,
                                           QString timeoutMessage) {
    auto alive = _lifetime.guard();
    // The slot stays held for the rest of this coroutine, including the reply wait.
    auto slot = co_await _requests.acquire();
    if (!alive)
        throw OstrelLinkClosed();
    co_await ensureConnected();
    if (!alive)
        throw OstrelLinkClosed();
    auto reply = std::make_shared<OneShot<Json>>();
    const int waitId = _trackWait(reply);
    // Registered before the emit so a fast reply cannot be missed; a non-object reply is ignored
    // and the wait continues.
    const int id = on(responseEvent, [reply](const Json& response) {
        if (response.is_object())
            reply->complete(response);
    });
    emitEvent(event, payload);
    std::exception_ptr failure;
    Json response;
    try {
        // The failure is captured so the listener and the tracked wait are removed before it is
        // rethrown.
        response = co_await reply->wait(replyLimit, timeoutMessage);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        throw OstrelLinkClosed();
    off(responseEvent, id);
    _openWaits.erase(waitId);
    if (failure)
        std::rethrow_exception(failure);
    co_return response;
}

QCoro::Task<std::optional<Json>> OstrelCloudHub::requestUploadUrl(QString jobId, QString serialNumber,
                                                                  QString type) {
    auto alive = _lifetime.guard();
    // Takes the same slot as hello and register, so an upload URL request waits behind them.
    auto slot = co_await _requests.acquire();
    if (!alive)
        co_return std::nullopt;
    co_return co_await _uploadUrl(std::move(jobId), std::move(serialNumber), std::move(type));
}

QCoro::Task<std::optional<Json>> OstrelCloudHub::_uploadUrl(QString jobId, QString serialNumber,
                                                            QString type) {
    auto alive = _lifetime.guard();
    try {
        co_await ensureConnected();
    } catch (const OstrelLinkClosed&) {
        co_return std::nullopt;
    }
    if (!alive || !socketConnected())
        co_return std::nullopt;

    const QString jobSuffix = jobId.isEmpty() ? QString() : QStringLiteral(" jobId=") + jobId;
    auto result = std::make_shared<OneShot<std::optional<Json>>>();
    const int waitId = _trackWait(result);
    const QString responseEvent = QStringLiteral("getUrlResponse");
    const int id = on(responseEvent, [result, serialNumber, type, jobSuffix](const Json& response) {
        // isDone lets the first accepted response win; later getUrlResponse events for this
        // request change nothing.
        if (!response.is_object() || result->isDone())
            return;
        const auto responseType = jsonFieldText(response, "type");
        const auto status = jsonFieldText(response, "status");
        const auto responseSerial = jsonFieldText(response, "serialNumber");
        const QString statusText = status.value_or(QStringLiteral("null"));
        // No type and a non-SUCCESS status is taken as the cloud rejecting this request and ends
        // the wait with nothing; an untyped SUCCESS falls to the type check and is ignored.
        if (!responseType && status && *status != QLatin1String("SUCCESS")) {
            appLog().upload(QStringLiteral("%1 getUrl rejected by cloud status=%2 type=%3")
                                .arg(serialNumber, *status, type) +
                            jobSuffix);
            result->complete(std::nullopt);
            return;
        }
        // A response of another type belongs to a different request and is skipped, leaving the
        // wait running.
        if (responseType != type) {
            appLog().upload(
                QStringLiteral("%1 getUrl ignored — type mismatch (expected %2, got %3) status=%4")
                    .arg(serialNumber, type, responseType.value_or(QStringLiteral("null")), statusText));
            return;
        }
        const QString line =
            QStringLiteral("%1 getUrl response status=%2 responseSerial=%3 type=%4")
                .arg(serialNumber, statusText, responseSerial.value_or(QStringLiteral("missing")), type);
        if (status == QStringLiteral("SUCCESS"))
            appLog().debug(line);
        else
            appLog().upload(line);
        // A differing serial is skipped, logged only for SUCCESS; a missing or empty serial is
        // accepted.
        if (responseSerial && !responseSerial->isEmpty() && *responseSerial != serialNumber) {
            if (status == QStringLiteral("SUCCESS"))
                appLog().upload(QStringLiteral("%1 getUrl reject — serial mismatch (expected %1, got %2)")
                                    .arg(serialNumber, *responseSerial));
            return;
        }
        // The whole object is given whatever its status; the uploader checks SUCCESS itself.
        result->complete(response);
    });

    appLog().debug(QStringLiteral("%1 getUrl request type=%2").arg(serialNumber, type) + jobSuffix);
    Json request = Json::object();
    request["serialNumber"] = toStd(serialNumber);
    request["method"] = "post";
    request["type"] = toStd(type);
    // jobId is omitted when empty, so idle requests carry no job.
    if (!jobId.isEmpty())
        request["jobId"] = toStd(jobId);
    emitEvent(QStringLiteral("getUrl"), request);

    std::optional<Json> answer;
    try {
        // A timeout after uploadUrlLimit or a closed link both give nothing.
        answer = co_await result->wait(uploadUrlLimit, QStringLiteral("getUrl timed out"));
    } catch (const TimeoutError&) {
        answer = std::nullopt;
    } catch (const OstrelLinkClosed&) {
        answer = std::nullopt;
    }
    if (!alive)
        co_return std::nullopt;
    // Removed after the wait, so late responses find no listener.
    off(responseEvent, id);
    _openWaits.erase(waitId);
    co_return answer;
}
