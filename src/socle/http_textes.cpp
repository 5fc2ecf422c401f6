// What the HTTP client says of a transfer that failed: French, one sentence per kind of failure,
// never libcurl's English text, which reached the journal and the pages word for word.
#include <curl/curl.h>
#include <fmt/format.h>

#include "socle/http.hpp"

namespace velk::socle::http {

// Turns libcurl's numeric results into French sentences, with one switch for the result of a
// single transfer and one for the multi interface. Both are pure lookups that share no state, so
// they can be called in any order and from any thread. Codes that call for the same explanation
// share a sentence, so the text alone does not tell which code occurred. Codes without a case
// still give a sentence, which carries their number.
std::string description_transport(int code_curl) {
    switch (static_cast<CURLcode>(code_curl)) {
    case CURLE_COULDNT_CONNECT:
        return "la connexion a été refusée";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "le nom du serveur est introuvable";
    case CURLE_OPERATION_TIMEDOUT:
        return "le délai d'attente est dépassé";
    case CURLE_SSL_CONNECT_ERROR:
    // Recent libcurl headers define CURLE_SSL_CACERT as an alias of this value, so adding a case
    // for it would not compile.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return "la connexion sécurisée a été refusée";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return "la connexion a été coupée";
    case CURLE_TOO_MANY_REDIRECTS:
        return "le serveur renvoie d'adresse en adresse sans fin";
    case CURLE_URL_MALFORMAT:
        return "l'adresse est illisible";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "le protocole de l'adresse n'est pas pris en charge";
    case CURLE_BAD_CONTENT_ENCODING:
        return "la réponse est illisible";
    case CURLE_OUT_OF_MEMORY:
        return "la mémoire manque";
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
        return "un fichier local n'a pas pu être lu ou écrit";
    // CURLE_OK lands here too and would read as a failure with code 0, so call this only once a
    // transfer has failed.
    default:
        return fmt::format("le transfert a échoué (code {})", code_curl);
    }
}

// The two enums reuse the same numbers: 3 is CURLM_OUT_OF_MEMORY here but CURLE_URL_MALFORMAT
// above. As both functions take a plain int, the compiler cannot catch a code passed to the wrong
// one.
std::string description_multi(int code_multi) {
    switch (static_cast<CURLMcode>(code_multi)) {
    case CURLM_OUT_OF_MEMORY:
        return "la mémoire manque";
    case CURLM_ADDED_ALREADY:
        return "la requête est déjà en cours";
    case CURLM_BAD_HANDLE:
    case CURLM_BAD_EASY_HANDLE:
        return "la requête n'a pas pu être préparée";
    // CURLM_OK also ends here, as "code 0".
    default:
        return fmt::format("la requête n'a pas pu partir (code {})", code_multi);
    }
}

} // namespace velk::socle::http
