/*
 * Looks up a fixed sample sentence for a language code. A code the table lacks gives an empty
 * optional, which callers must handle.
 */
#include "stt/local/whisper_priming.hpp"

#include <array>
#include <utility>

namespace vorbellix::stt::local::whisper_priming {

namespace {

// The size 11 has to match the rows: an extra row does not compile, and a missing one would leave
// a pair of empty views at the end. The views point at string literals, so a returned sentence
// stays valid for the whole run.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPriming{{
    {"en", "Hi! Open GitHub, check the settings in Figma and Docker, and then tell me how it went."},
    {"es", "¡Hola! Abre GitHub, revisa la configuración en Figma y Docker, y luego dime qué tal."},
    {"pt", "Olá! Abra o GitHub, confira as configurações no Figma e no Docker, e depois me diga como foi."},
    {"ru", "Привет! Открой GitHub, проверь настройки в Figma и Docker, а потом напиши, как дела."},
    {"uk", "Привіт! Відкрий GitHub, перевір налаштування у Figma і Docker, а потім напиши, як справи."},
    {"de", "Hallo! Öffne GitHub, prüf die Einstellungen in Figma und Docker, und schreib mir dann, wie es läuft."},
    {"fr", "Bonjour. Ouvre GitHub, vérifie les réglages dans Figma et Docker, puis dis-moi comment ça va."},
    {"it", "Ciao! Apri GitHub, controlla le impostazioni in Figma e Docker, e poi dimmi come va."},
    {"pl", "Cześć! Otwórz GitHub, sprawdź ustawienia w Figmie i Dockerze, a potem napisz, jak leci."},
    {"ja", "こんにちは。GitHubを開いて、Dockerの設定を確認して、それからどうだったか連絡してください。"},
    {"tr", "Merhaba! GitHub'ı aç, Figma ve Docker'daki ayarları kontrol et, sonra nasıl gittiğini yaz."},
}};

}  // namespace

std::optional<std::string_view> priming_prompt(std::string_view code) {
  // Each key is two bytes long, so other lengths are answered without a scan. The comparison is by
  // bytes: "EN" finds nothing.
  if (code.size() != 2) return std::nullopt;
  for (const auto& [lang, sentence] : kPriming)
    if (lang == code) return sentence;
  return std::nullopt;
}

}  // namespace vorbellix::stt::local::whisper_priming
