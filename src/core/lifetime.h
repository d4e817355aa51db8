#pragma once

#include <memory>

// Lets a coroutine notice that the object it belongs to was destroyed while it was suspended.
// QObjects use QPointer for the same purpose; plain classes hold a Lifetime member:
//
//     auto alive = _lifetime.guard();
//     co_await appClock().sleep(2s);
//     if (!alive) co_return;   // `this` is gone: touch nothing of it
//
// renew() ends every guard taken so far while the owner lives on: a stopped or superseded piece
// of work then sees the same "gone" as a destroyed owner, with one check after each co_await.
class Lifetime {
public:
    class Guard {
    public:
        explicit operator bool() const { return !_token.expired(); }

    private:
        friend class Lifetime;
        explicit Guard(std::weak_ptr<int> token) : _token(std::move(token)) {}
        std::weak_ptr<int> _token;
    };

    Guard guard() const { return Guard(_token); }
    void renew() { _token = std::make_shared<int>(0); }

private:
    std::shared_ptr<int> _token = std::make_shared<int>(0);
};
