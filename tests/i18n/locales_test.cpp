/*
 * Checks the interface texts from the compiled documents up to the language a user gets. A
 * document is read strictly into a Native; a map keeps the documents that pass, logs and leaves
 * out the others, and answers with English for a language it lacks. The language choice looks up
 * the setting in that map, then the desktop's first preference, then takes English. Most tests use
 * the compiled table, while broken documents are made by editing the English one.
 */
#include "i18n/locales.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/json.hpp"
#include "core/log.hpp"
#include "settings/settings.hpp"

namespace vorbellix::i18n {
namespace {

using core::json::Json;

Json english_document() {
  // English is at index 2 because the table is in code order: "ar", "de", "en". A new code that
  // sorts before "en" shifts this index and the others used below. Each call parses afresh, so a
  // caller may change its copy.
  return core::json::parse(std::string(compiled_locales()[2].text)).value();
}

TEST(Locales, EveryCompiledDocumentParsesWithTheEnglishKeys) {
  const auto table = compiled_locales();
  std::vector<std::string_view> codes;
  for (const auto& row : table) codes.push_back(row.code);
  // The order is compared as well as the set, since other tests pick documents by index.
  EXPECT_EQ(codes, (std::vector<std::string_view>{"ar", "de", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt",
                                                   "ru", "tr", "uk", "zh"}));
  const Native& en = native_texts("en");
  for (const auto& row : table) {
    auto native = read_locale(row.text);
    ASSERT_TRUE(native) << row.code << ": " << native.error();
    // The document is parsed a second time as a plain tree because the loops below look texts up
    // by key name, which the Native struct does not offer.
    const auto doc = core::json::parse(std::string(row.text)).value();
    // The three root members are tray and the two pages, calendar_connected and outlook_connected.
    EXPECT_EQ(doc.size(), 3u) << row.code;
    for (std::string_view key : tray_keys()) {
      const std::string text = doc["tray"][std::string(key)];
      EXPECT_FALSE(text.empty()) << row.code << " " << key;
      // A translation, not the English text left in place (the Dutch "Open Vorbellix" is the one
      // sentence spelt the same).
      if (row.code != "en" && !(row.code == "nl" && key == "open")) {
        EXPECT_NE(text, std::string(english_document()["tray"][std::string(key)])) << row.code << " " << key;
      }
    }
    // The ending is the single character "…"; three full stops would fail.
    for (std::string_view key : {"open_notes", "sign_in", "manage_account", "add_account"})
      EXPECT_TRUE(std::string(doc["tray"][std::string(key)]).ends_with("…")) << row.code << " " << key;
    // The name is searched for because its place and form differ by language, as in the Turkish
    // "Vorbellix’i aç".
    for (std::string_view key : {"open", "quit", "snooze_until_open"})
      EXPECT_NE(std::string(doc["tray"][std::string(key)]).find("Vorbellix"), std::string::npos) << row.code;
    EXPECT_NE(native->calendar_connected.find("Vorbellix"), std::string::npos) << row.code;
    EXPECT_NE(native->calendar_connected.find("Google"), std::string::npos) << row.code;
    EXPECT_NE(native->outlook_connected.find("Outlook"), std::string::npos) << row.code;
    if (row.code != "en") {
      // A language without a usable document is answered with the English texts, so equality here
      // would reveal a silent fallback that the direct read above cannot show.
      EXPECT_NE(native_texts(row.code), en) << row.code;
    }
  }
  // Equal sizes mean that the shared map refused none of the compiled documents.
  EXPECT_EQ(load_locales().codes().size(), table.size());
}

// The texts are compared byte for byte, so a change of wording in a document has to be made here
// too. That includes typographic signs such as the apostrophe in the Turkish row.
TEST(Locales, TheEnglishAndSampleTextsAreTheProductsOwn) {
  const Native& en = native_texts("en");
  EXPECT_EQ(en.tray.open, "Open Vorbellix");
  EXPECT_EQ(en.tray.show_bar, "Show dictation pill");
  EXPECT_EQ(en.tray.snooze_15, "Hide the pill for 15 minutes");
  EXPECT_EQ(en.tray.snooze_60, "Hide the pill for an hour");
  EXPECT_EQ(en.tray.snooze_until_open, "Hide the pill until I reopen Vorbellix");
  EXPECT_EQ(en.tray.wake, "Show the pill again");
  EXPECT_EQ(en.tray.quit, "Quit Vorbellix");
  EXPECT_EQ(en.tray.start_notes, "Take meeting notes");
  EXPECT_EQ(en.tray.stop_notes, "Stop meeting notes");
  EXPECT_EQ(en.tray.open_notes, "Meeting notes…");
  EXPECT_EQ(en.tray.sign_in, "Sign in…");
  EXPECT_EQ(en.tray.manage_account, "Manage account…");
  EXPECT_EQ(en.tray.add_account, "Add account…");
  EXPECT_EQ(en.tray.signed_out, "Signed out");
  EXPECT_EQ(en.calendar_connected, "Vorbellix is connected to Google Calendar. You can close this tab.");
  EXPECT_EQ(en.outlook_connected, "Vorbellix is connected to Outlook Calendar. You can close this tab.");
  struct Row {
    std::string_view code, open, snooze_15, open_notes, signed_out;
  };
  const Row rows[] = {
      {"ar", "فتح Vorbellix", "إخفاء الشريط لمدة 15 دقيقة", "ملاحظات الاجتماعات…", "تم تسجيل الخروج"},
      {"de", "Vorbellix öffnen", "Leiste für 15 Minuten ausblenden", "Besprechungsnotizen…", "Abgemeldet"},
      {"es", "Abrir Vorbellix", "Ocultar la barra 15 minutos", "Notas de reuniones…", "Sesión cerrada"},
      {"fr", "Ouvrir Vorbellix", "Masquer la barre 15 minutes", "Notes de réunion…", "Déconnecté"},
      {"it", "Apri Vorbellix", "Nascondi la barra per 15 minuti", "Note della riunione…", "Disconnesso"},
      {"ja", "Vorbellix を開く", "バーを 15 分間隠す", "会議メモ…", "サインアウト済み"},
      {"ko", "Vorbellix 열기", "15분 동안 막대 숨기기", "회의록…", "로그아웃됨"},
      {"nl", "Open Vorbellix", "Verberg de balk 15 minuten", "Vergadernotities…", "Uitgelogd"},
      {"pl", "Otwórz Vorbellix", "Ukryj pasek na 15 minut", "Notatki ze spotkań…", "Wylogowano"},
      {"pt", "Abrir o Vorbellix", "Ocultar a barra por 15 minutos", "Notas de reuniões…", "Sessão encerrada"},
      {"ru", "Открыть Vorbellix", "Скрыть полосу на 15 минут", "Заметки встреч…", "Вход не выполнен"},
      {"tr", "Vorbellix’i aç", "Çubuğu 15 dakika gizle", "Toplantı notları…", "Oturum kapalı"},
      {"uk", "Відкрити Vorbellix", "Приховати смугу на 15 хвилин", "Нотатки зустрічей…", "Вхід не виконано"},
      {"zh", "打开 Vorbellix", "隐藏听写栏 15 分钟", "会议笔记…", "已退出登录"},
  };
  // These go through native_texts, so a language that fell back to English would show up as wrong
  // text in its row.
  for (const auto& r : rows) {
    const Tray& t = native_texts(r.code).tray;
    EXPECT_EQ(t.open, r.open) << r.code;
    EXPECT_EQ(t.snooze_15, r.snooze_15) << r.code;
    EXPECT_EQ(t.open_notes, r.open_notes) << r.code;
    EXPECT_EQ(t.signed_out, r.signed_out) << r.code;
  }
}

// The English document with one change made to its tree, or its text with one edit.
std::string edited(const std::function<void(Json&)>& change) {
  Json doc = english_document();
  change(doc);
  // The indent keeps the result a readable document; the reader does not depend on it.
  return doc.dump(2);
}

TEST(Locales, DocumentsOfTheWrongShapeAreRefusedWithTheirFault) {
  std::string english(compiled_locales()[2].text);
  // A tree holds each key once, so a repeated key has to be made in the text. Renaming "quit" to
  // "wake" (6 characters with the quotes) leaves wake twice and quit missing, and the duplicate is
  // the fault that must be reported.
  std::string repeated = english;
  repeated.replace(repeated.find("\"quit\""), 6, "\"wake\"");
  std::string repeated_root = english;
  // The 19 characters are outlook_connected with its two quotes. Again one key is now repeated and
  // another is missing.
  repeated_root.replace(repeated_root.find("\"outlook_connected\""), 19, "\"calendar_connected\"");
  struct Row {
    std::string name;
    std::string document;
    std::string fault;
  };
  // Each row holds one kind of fault, at the root or under tray. In the last one the text stops
  // after 9 characters, which is the column the message names.
  const std::vector<Row> rows = {
      {"an extra key under tray", edited([](Json& d) { d["tray"]["snooze_5"] = "x"; }), "unknown field `snooze_5`"},
      {"no signed_out", edited([](Json& d) { d["tray"].erase("signed_out"); }), "missing field `signed_out`"},
      {"an extra root key", edited([](Json& d) { d["version"] = "1"; }), "unknown field `version`"},
      {"no outlook page", edited([](Json& d) { d.erase("outlook_connected"); }), "missing field `outlook_connected`"},
      {"a number for a text", edited([](Json& d) { d["tray"]["quit"] = 3; }), "invalid type: integer `3`, expected a string"},
      {"null for a page", edited([](Json& d) { d["calendar_connected"] = nullptr; }), "invalid type: unit value, expected a string"},
      {"tray as a list", edited([](Json& d) { d["tray"] = Json::array(); }), "invalid type: sequence, expected struct Tray"},
      {"a list at the root", "[]", "invalid type: sequence, expected struct Native"},
      {"a tray key given twice", repeated, "duplicate field `wake`"},
      {"a root key given twice", repeated_root, "duplicate field `calendar_connected`"},
      {"not JSON", "{\"tray\": ", "EOF while parsing a value at line 1 column 9"},
  };
  for (const auto& r : rows) {
    const auto native = read_locale(r.document);
    ASSERT_FALSE(native) << r.name;
    // Only part of the message is compared, because more can follow it, such as the list of
    // expected fields after an unknown one.
    EXPECT_NE(native.error().find(r.fault), std::string::npos) << r.name << ": " << native.error();
  }
  // Key order and white space do not matter.
  Json doc = english_document();
  // Without an indent, dump() puts the whole document on one line.
  const auto compact = read_locale(core::json::to_ordered(doc).dump());
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, native_texts("en"));
}

// Two good and two faulty documents make a small map, so the fallback can be tested although every
// compiled document is good.
TEST(Locales, ARefusedDocumentIsLoggedLeftOutAndItsLanguageShowsEnglish) {
  const std::string english(compiled_locales()[2].text);
  const std::string german(compiled_locales()[1].text);
  const std::string broken_french = edited([](Json& d) { d["tray"]["extra"] = "x"; });
  const std::string no_signed_out = edited([](Json& d) { d["tray"].erase("signed_out"); });
  const LocaleDocument table[] = {{"de", german}, {"en", english}, {"fr", broken_french}, {"it", no_signed_out}};
  // The capture has to exist before the map, which logs its refusals while it is being built.
  core::log::Capture log;
  const LocaleMap map(table);
  EXPECT_EQ(map.codes(), (std::vector<std::string_view>{"de", "en"}));
  // The message lists all the tray fields in order, so adding or renaming one changes this text.
  EXPECT_TRUE(log.contains(core::log::Level::Error, "locales/fr.json does not parse: unknown field `extra`, expected one of "
                                                    "`open`, `show_bar`, `snooze_15`, `snooze_60`, `snooze_until_open`, "
                                                    "`wake`, `quit`, `start_notes`, `stop_notes`, `open_notes`, `sign_in`, "
                                                    "`manage_account`, `add_account`, `signed_out`"));
  EXPECT_TRUE(log.contains(core::log::Level::Error, "locales/it.json does not parse: missing field `signed_out`"));
  // A refused language and an unknown one get the same answer, the English texts.
  EXPECT_EQ(map.texts("fr").tray.open, "Open Vorbellix");
  EXPECT_EQ(map.texts("xx").tray.open, "Open Vorbellix");
  EXPECT_EQ(map.texts("de").tray.open, "Vorbellix öffnen");
  // "fr-FR" would be found under "fr", but the refused document left no such entry. An empty
  // answer, not English, is what lets the language choice go on to its next candidate.
  EXPECT_FALSE(map.lookup("fr-FR"));
  // The refused language is never chosen: the desktop's language is tried next, then English.
  settings::Settings s;
  s.general.interface_language = "fr";
  // The lookup stands in for the process environment, so the result does not depend on the
  // machine. Only LANG is set; the variables that come before it are absent.
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LANG") return "de_DE.UTF-8";
    return std::nullopt;
  };
  // The setting "fr" is not in this map, so LANG decides: "de_DE.UTF-8" is cut down to "de", which
  // is there.
  EXPECT_EQ(interface_language(s, map, env), "de");
}

TEST(Locales, TagsFindTheMapsOwnCodes) {
  struct Row {
    std::string_view tag;
    std::optional<std::string_view> code;
  };
  // Case does not matter, and what follows the language part is ignored: "zh-Hans" gives "zh". A
  // tag that starts with the separator has no language part, so "-de" finds nothing and not "de".
  const Row rows[] = {{"pt_BR", "pt"}, {"zh-Hans", "zh"}, {"DE", "de"}, {"de-DE", "de"}, {"EN", "en"},
                      {"sv", std::nullopt}, {"", std::nullopt}, {"-de", std::nullopt}, {"C", std::nullopt},
                      {"Ü", std::nullopt}, {"en_US.UTF-8", "en"}};
  for (const auto& r : rows) {
    const auto code = lookup_locale(r.tag);
    EXPECT_EQ(code, r.code) << r.tag;
    if (code) {
      const auto codes = load_locales().codes();
      // Addresses are compared, not text: the returned view must point at the table's own
      // characters. A view into the tag would read the same for "de" but dangle once the caller's
      // string is gone.
      EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [&](std::string_view c) { return c.data() == code->data(); }))
          << r.tag << ": not the table's own text";
    }
  }
}

TEST(Locales, TheInterfaceLanguageIsTheSettingThenTheDesktopsFirstThenEnglish) {
  struct Row {
    std::string name;
    std::optional<std::string> setting;
    std::map<std::string, std::string> env;
    std::string_view expected;
  };
  // The variables are asked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and an empty one
  // counts as unset. The first one with a value decides alone: "sv_SE:de_DE" tries only sv and
  // then ends at English, although German is next in the list.
  const std::vector<Row> rows = {
      {"a setting of pt_BR", "pt_BR", {{"LANG", "fr_FR.UTF-8"}}, "pt"},
      {"a setting of zh-Hans", "zh-Hans", {}, "zh"},
      {"a setting of DE", "DE", {}, "de"},
      {"sv on a French desktop", "sv", {{"LANGUAGE", "fr_FR:en"}}, "fr"},
      {"no setting, en-GB first", std::nullopt, {{"LANGUAGE", "en_GB:de"}}, "en"},
      {"no setting, ja-JP first", std::nullopt, {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"no setting, nothing in the environment", std::nullopt, {}, "en"},
      {"no setting, the C locale", std::nullopt, {{"LANG", "C"}}, "en"},
      {"only the first preferred is tried", std::nullopt, {{"LANGUAGE", "sv_SE:de_DE"}}, "en"},
      {"an empty setting falls through", "", {{"LC_ALL", "ko_KR.UTF-8"}}, "ko"},
      {"LANGUAGE before LC_ALL", std::nullopt, {{"LANGUAGE", "it"}, {"LC_ALL", "de_DE.UTF-8"}}, "it"},
      {"an empty LANGUAGE is skipped", std::nullopt, {{"LANGUAGE", ""}, {"LC_ALL", "nl_NL.UTF-8"}}, "nl"},
      {"LC_ALL before LC_MESSAGES", std::nullopt, {{"LC_ALL", "tr_TR"}, {"LC_MESSAGES", "uk_UA"}}, "tr"},
      {"LC_MESSAGES before LANG", std::nullopt, {{"LC_MESSAGES", "uk_UA.UTF-8"}, {"LANG", "pl_PL.UTF-8"}}, "uk"},
      {"a modifier is cut off", std::nullopt, {{"LANG", "ru@cyrillic"}}, "ru"},
  };
  for (const auto& r : rows) {
    settings::Settings s;
    s.general.interface_language = r.setting;
    // A missing variable gives no value and an empty one gives an empty string, so the rows can
    // test both cases apart.
    const auto env = [&](const char* name) -> std::optional<std::string> {
      const auto it = r.env.find(name);
      if (it == r.env.end()) return std::nullopt;
      return it->second;
    };
    // This form takes no map, so the rows are answered from the compiled languages.
    EXPECT_EQ(interface_language(s, env), r.expected) << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::i18n
