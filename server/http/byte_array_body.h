#pragma once

#include <QByteArray>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kolvane::server {

// A Beast body type for request and reply bodies held in a QByteArray, so a large packet is not
// copied on its way from the socket to the route. It brings Beast with it: include it from .cpp
// files only.
struct TByteArrayBody {
    using value_type = QByteArray;

    static std::uint64_t size(const value_type& aBody) { return std::uint64_t(aBody.size()); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& aBody) : FBody(aBody) {}

        void init(const boost::optional<std::uint64_t>& aLength, boost::beast::error_code& aError) {
            // Grow as the bytes arrive rather than trusting an announced length up front.
            if (aLength) {
                FLength = *aLength;
                FBody.reserve(qsizetype(std::min<std::uint64_t>(*aLength, std::uint64_t(4) << 20)));
            }
            aError = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& aBuffers, boost::beast::error_code& aError) {
            std::size_t n = 0;
            for (const auto& b : boost::beast::buffers_range_ref(aBuffers)) {
                // Doubling, but never past the announced length (the parser holds the body to
                // it): a large body ends with no spare room, which would otherwise be up to its
                // own size again.
                const std::uint64_t need = std::uint64_t(FBody.size()) + b.size();
                if (FLength && need > std::uint64_t(FBody.capacity()))
                    FBody.reserve(
                        qsizetype(std::min(*FLength, std::max(need, 2 * std::uint64_t(FBody.capacity())))));
                FBody.append(static_cast<const char*>(b.data()), qsizetype(b.size()));
                n += b.size();
            }
            aError = {};
            return n;
        }

        void finish(boost::beast::error_code& aError) { aError = {}; }

    private:
        value_type& FBody;
        boost::optional<std::uint64_t> FLength;
    };

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& aBody)
            : FBody(aBody) {}

        void init(boost::beast::error_code& aError) { aError = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& aError) {
            aError = {};
            return std::make_pair(const_buffers_type(FBody.constData(), std::size_t(FBody.size())), false);
        }

    private:
        const value_type& FBody;
    };
};

} // namespace kolvane::server
