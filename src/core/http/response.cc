/*
 * Fills a Response with the stock answers: plain-text errors, the 404 and redirects. The functions
 * only change the object they are given, and the router calls them when no handle matches.
 * StatusText supplies the link text of a redirect's body.
 */
#include "core/http/response.h"

#include "core/http/request.h"

namespace quorv::http {

// Assigning nullptr empties the stream function, which also frees whatever it captured.
void Response::Reset() {
  status_ = 200;
  headers_.clear();
  body_.clear();
  stream_ = nullptr;
}

// Replaces the buffered body but does not clear the headers. Router::ServeHTTP relies on this when
// it sets "Allow" before asking for a 405.
void PlainTextError(Response& response, std::string_view message, int status) {
  response.headers().Set("Content-Type", "text/plain; charset=utf-8");
  response.headers().Set("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  response.body().assign(message);
  response.body().push_back('\n');
}

void NotFound(Response& response) { PlainTextError(response, "404 page not found", 404); }

// The location goes into the header as given, so the caller must have escaped it already, as
// PathWithQuery does for the router. For methods other than GET and HEAD the body stays empty.
void Redirect(const Request& request, Response& response, std::string_view location, int status) {
  response.headers().Set("Location", location);
  response.SetStatus(status);
  response.body().clear();
  // A short note for clients that do not follow redirects, as browsers expect for GET and HEAD.
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers().Set("Content-Type", "text/html; charset=utf-8");
    std::string href;
    // The link needs HTML escaping on top of the percent-encoding: a quote would end the
    // attribute, and "/a?x=1&y=2" must read "/a?x=1&amp;y=2" in the page.
    for (char c : location) {
      switch (c) {
        case '<': href += "&lt;"; break;
        case '>': href += "&gt;"; break;
        case '&': href += "&amp;"; break;
        case '"': href += "&#34;"; break;
        case '\'': href += "&#39;"; break;
        default: href.push_back(c);
      }
    }
    response.body() = "<a href=\"" + href + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
}

// The views refer to string literals, so they stay valid for the whole run. A code missing from
// the list, such as 418, gives the empty text rather than an error.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace quorv::http
