/*
 * Checks the rule passes that clean up dictated text: hesitations, fillers, repeats,
 * self-corrections, spoken commands, lists, spacing and capitals. One table feeds in text that
 * needs these rules and states the exact result, with the passes working together. A large corpus
 * of ordinary sentences does the opposite and must come back unchanged, so a new rule has to
 * satisfy both sides. The variant without lists is checked separately, as it also leaves capitals
 * alone.
 */
#include "dictionary/internal/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dictionary/internal/disfluency/pass.hpp"
#include "dictionary/language_table.hpp"

namespace {

using vorbellix::dictionary::apply_rules;
using vorbellix::dictionary::apply_rules_without_lists;

struct RuleRow {
  const char* name;
  // Raw dictated text, before any pass has run.
  std::string text;
  // Off means the text comes back as it is, with hesitations, double spaces and spoken commands
  // left in.
  bool smart_formatting;
  // Empty means the language is not known, which is a case of its own: the Russian rules still
  // apply, as the row without a language shows.
  std::optional<std::string> language;
  // Compared byte for byte, so spaces and line breaks count. The list row, for example, keeps a
  // space before its line break.
  std::string want;
};

using vorbellix::dictionary::language_table::lang;

TEST(ApplyRules, Table) {
  // Most rows need several passes at once. In "um so comma we go new line next" the hesitation
  // goes, "comma" becomes a sign attached to the word before it, "new line" becomes a break
  // without spaces around it, and the capitals follow from the new start and the new line: "So, we
  // go\nNext". A filler takes its commas along, so "it was, you know, great" ends as "It was
  // great". A self-correction replaces just the part it corrects: the Chinese row drops 三点 and
  // keeps 明天下午 in front of it.
  const RuleRow rows[] = {
      {"switch off leaves the text", "um I I think  so comma", false, std::string("en"), "um I I think  so comma"},
      {"empty text", "", true, std::string("en"), ""},
      {"hesitation, punctuation command, line break, capitals", "um so comma we go new line next", true,
       std::string("en"), "So, we go\nNext"},
      {"repeated word and sentence capital", "i i think so. then we go", true, std::string("en"),
       "I think so. Then we go"},
      {"spoken list", "first buy milk second buy eggs", true, std::string("en"), "1. Buy milk \n2. Buy eggs"},
      {"self-correction", "we meet at five, no, six", true, std::string("en"), "We meet at six"},
      {"filler and comma repair", "it was, you know, great", true, std::string("en"), "It was great"},
      {"Russian with ё", "ну, еще раз все работает", true, std::string("ru"), "Ещё раз всё работает"},
      {"Russian rules without a language", "э-э мы идем. все равно", true, std::nullopt, "Мы идём. Всё равно"},
      {"English language leaves е", "мы идем", true, std::string("en"), "Мы идем"},
      {"Turkish leading filler and dotted capital", "şey, istanbul güzel", true, std::string("tr"),
       "İstanbul güzel"},
      {"German hesitation, English command", "äh wir gehen new line morgen", true, std::string("de"),
       "Wir gehen\nMorgen"},
      {"Chinese correction and full-width comma", "明天下午三点，不对，四点", true, std::string("zh"), "明天下午四点"},
      {"Japanese hesitation", "えーと、明日行きます", true, std::string("ja"), "明日行きます"},
      {"spaces collapsed and trimmed", "  hello   world  ", true, std::string("en"), "Hello world"},
      {"all caps kept", "UM HELLO WORLD", true, std::string("en"), "HELLO WORLD"},
      {"quoted speech", "he said \"um, stop\" and left", true, std::string("en"), "He said \"stop\" and left"},
      {"numbers are not repeats", "we need 12 12 boxes", true, std::string("en"), "We need 12 12 boxes"},
      {"region code", "uh hello", true, std::string("en-GB"), "Hello"},
  };
  // lang turns the optional string of the row into the language argument. A region code must reach
  // the rules of its base language: "en-GB" still removes "uh".
  for (const RuleRow& r : rows) EXPECT_EQ(apply_rules(r.text, r.smart_formatting, lang(r.language)), r.want) << r.name;
}

// Hesitations and repeats are still removed, so this is not the same as switching the rules off.
TEST(ApplyRulesWithoutLists, NoCapitalsNoLists) {
  // "first" and "second" would make a numbered list in apply_rules; here they stay words, and the
  // sentence keeps its lower-case start.
  EXPECT_EQ(apply_rules_without_lists("um first buy milk second buy eggs", std::string_view("en")),
            "first buy milk second buy eggs");
  EXPECT_EQ(apply_rules_without_lists("i i go", std::string_view("en")), "i go");
  EXPECT_EQ(apply_rules_without_lists("", std::string_view("en")), "");
}

// Ordinary dictated sentences: no hesitation, filler, command word, list marker, repetition or
// correction, written as the passes would leave them.
struct CorpusLanguage {
  // The code handed to the rules, and the label printed when a sentence of this language changes.
  const char* language;
  // A new sentence must already be in final form, with its capital, its closing mark and, in
  // Russian, ё where the rules would put it; otherwise the rules would rightly change it and the
  // test would fail. Each one is also joined to its neighbour, so two sentences in a row must not
  // read as a repeat or a correction.
  std::vector<std::string> sentences;
};

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::vector<CorpusLanguage>& corpus() {
  // Several sentences sit close to what the rules look for. "The second floor" and "the third
  // floor" hold ordinals that must not open a list, "7:45" and "30 dollars" hold digits, and "Dr."
  // has a full stop that does not end its sentence. Keep such near misses when editing the corpus,
  // since they are what catches a rule that reaches too far.
  static const std::vector<CorpusLanguage> c = {
      {"en",
       {"The meeting starts at nine tomorrow.", "Please send me the report by Friday.",
        "We moved the office to the second floor.", "She bought three apples and a loaf of bread.",
        "The train was late again this morning.", "Can you check the numbers before lunch?",
        "I think the new design looks great.", "They finished the project two weeks early.",
        "Our team will present the results on Monday.", "The weather should improve over the weekend.",
        "He left his keys on the kitchen table.", "We need to book the flights soon.",
        "The library closes at six in the evening.", "My brother works as a nurse in Boston.",
        "Let me know if anything changes.", "The price went up by twelve percent.",
        "This road leads to the old harbour.", "Dr. Smith will see you at four.",
        "The children played in the garden all afternoon.", "Thank you for your help yesterday.",
        "I will call you when I arrive.", "The printer on the third floor is broken again.",
        "We watched a documentary about whales.", "Her flight lands at 7:45 in the morning.",
        "The budget for next year is almost ready.", "Where did you park the car?",
        "It costs 30 dollars per month.", "The server restarted without any errors.",
        "Please add the new users to the group.", "We should review the contract together."}},
      {"ru",
       {"Встреча начнётся завтра в девять.", "Пришли мне отчёт до пятницы.",
        "Мы переехали в новый офис.", "Она купила три яблока и хлеб.",
        "Поезд сегодня снова опоздал.", "Проверь цифры до обеда.",
        "Мне нравится новый дизайн.", "Они закончили проект на две недели раньше.",
        "Наша команда покажет результаты в понедельник.", "Погода должна улучшиться к выходным.",
        "Он оставил ключи на кухне.", "Нам нужно скоро купить билеты.",
        "Библиотека закрывается в шесть вечера.", "Мой брат работает врачом в Казани.",
        "Дай знать, если что-то изменится.", "Цена выросла на двенадцать процентов.",
        "Эта дорога ведёт к старому порту.", "Дети играли в саду весь день.",
        "Спасибо за помощь вчера.", "Я позвоню, когда приеду.",
        "Принтер на третьем этаже опять сломан.", "Мы смотрели фильм про китов.",
        "Её самолёт прилетает утром.", "Бюджет на следующий год почти готов.",
        "Где ты оставил машину?", "Сервер перезапустился без ошибок.",
        "Добавь новых пользователей в группу.", "Нам стоит вместе прочитать договор.",
        "Сегодня в Москве идёт снег.", "Кофе уже остыл."}},
      {"de",
       {"Das Treffen beginnt morgen um neun.", "Bitte schick mir den Bericht bis Freitag.",
        "Wir sind in ein neues Büro gezogen.", "Sie hat drei Äpfel und ein Brot gekauft.",
        "Der Zug war heute wieder zu spät.", "Kannst du die Zahlen vor dem Mittag prüfen?",
        "Das neue Design gefällt mir sehr gut.", "Sie haben das Projekt früher abgeschlossen.",
        "Unser Team stellt die Ergebnisse am Montag vor.", "Das Wetter soll am Wochenende besser werden.",
        "Er hat seine Schlüssel auf dem Tisch vergessen.", "Wir müssen bald die Flüge buchen.",
        "Die Bibliothek schließt um sechs Uhr.", "Mein Bruder arbeitet als Pfleger in Hamburg.",
        "Sag mir Bescheid, wenn sich etwas ändert.", "Der Preis ist um zwölf Prozent gestiegen.",
        "Diese Straße führt zum alten Hafen.", "Die Kinder spielten den ganzen Tag im Garten.",
        "Danke für deine Hilfe gestern.", "Ich rufe dich an, wenn ich ankomme.",
        "Der Drucker im dritten Stock ist kaputt.", "Wir haben einen Film über Wale gesehen.",
        "Der Haushalt für das nächste Jahr ist fast fertig.", "Wo hast du das Auto geparkt?",
        "Der Server lief ohne Fehler wieder an."}},
      {"fr",
       {"La réunion commence demain à neuf heures.", "Envoie-moi le rapport avant vendredi.",
        "Nous avons déménagé dans un nouveau bureau.", "Elle a acheté trois pommes et du pain.",
        "Le train était encore en retard ce matin.", "Peux-tu vérifier les chiffres avant midi ?",
        "Le nouveau design me plaît beaucoup.", "Ils ont terminé le projet en avance.",
        "Notre équipe présentera les résultats lundi.", "Le temps devrait s'améliorer ce week-end.",
        "Il a laissé ses clés sur la table.", "Nous devons réserver les vols bientôt.",
        "La bibliothèque ferme à six heures.", "Mon frère travaille comme infirmier à Lyon.",
        "Dis-moi si quelque chose change.", "Le prix a augmenté de douze pour cent.",
        "Cette route mène au vieux port.", "Les enfants ont joué dans le jardin tout l'après-midi.",
        "Merci pour ton aide hier.", "Je t'appelle quand j'arrive.",
        "L'imprimante du troisième étage est encore en panne.", "Nous avons regardé un film sur les baleines.",
        "Le budget de l'année prochaine est presque prêt.", "Où as-tu garé la voiture ?",
        "Le serveur a redémarré sans erreur."}},
      {"es",
       {"La reunión empieza mañana a las nueve.", "Envíame el informe antes del viernes.",
        "Nos mudamos a una oficina nueva.", "Ella compró tres manzanas y pan.",
        "El tren llegó tarde otra vez.", "¿Puedes revisar las cifras antes de comer?",
        "Me gusta mucho el nuevo diseño.", "Terminaron el proyecto dos semanas antes.",
        "Nuestro equipo presentará los resultados el lunes.", "El tiempo mejorará el fin de semana.",
        "Dejó las llaves en la mesa de la cocina.", "Tenemos que reservar los vuelos pronto.",
        "La biblioteca cierra a las seis.", "Mi hermano trabaja como enfermero en Sevilla.",
        "Avísame si algo cambia.", "El precio subió un doce por ciento.",
        "Esta carretera lleva al puerto viejo.", "Los niños jugaron en el jardín toda la tarde.",
        "Gracias por tu ayuda de ayer.", "Te llamo cuando llegue.",
        "La impresora del tercer piso está rota.", "Vimos un documental sobre ballenas.",
        "El presupuesto del año que viene casi está listo.", "¿Dónde dejaste el coche?",
        "El servidor se reinició sin errores."}},
      {"zh",
       {"会议明天上午九点开始。", "请在周五之前把报告发给我。", "我们搬到了新的办公室。",
        "她买了三个苹果和一个面包。", "今天早上火车又晚点了。", "你能在午饭前检查一下数字吗？",
        "我很喜欢新的设计。", "他们提前两周完成了项目。", "我们团队周一展示结果。",
        "周末天气会好转。", "他把钥匙忘在厨房的桌子上了。", "我们需要尽快订机票。",
        "图书馆晚上六点关门。", "我哥哥在上海当护士。", "如果有变化请告诉我。",
        "价格上涨了百分之十二。", "这条路通往老港口。", "孩子们整个下午都在花园里玩。",
        "谢谢你昨天的帮助。", "我到了就给你打电话。", "服务器重启后没有错误。"}},
      {"ja",
       {"会議は明日の九時に始まります。", "金曜日までに報告書を送ってください。", "新しいオフィスに引っ越しました。",
        "彼女はりんごを三個買いました。", "今朝も電車が遅れました。", "昼までに数字を確認できますか？",
        "新しいデザインがとても気に入りました。", "プロジェクトは二週間早く終わりました。",
        "チームは月曜日に結果を発表します。", "週末は天気が良くなるそうです。", "彼は鍵を机の上に忘れました。",
        "早めに飛行機を予約しましょう。", "図書館は六時に閉まります。", "兄は大阪で看護師をしています。",
        "何か変わったら教えてください。", "価格が十二パーセント上がりました。", "この道は古い港に続いています。",
        "昨日は手伝ってくれてありがとう。", "着いたら電話します。", "サーバーはエラーなしで再起動しました。"}},
      {"tr",
       {"Toplantı yarın saat dokuzda başlıyor.", "Raporu cumaya kadar bana gönder.",
        "Yeni bir ofise taşındık.", "Üç elma ve bir ekmek aldı.", "Tren bu sabah yine gecikti.",
        "Öğleden önce rakamları kontrol edebilir misin?", "Yeni tasarımı çok beğendim.",
        "Projeyi iki hafta erken bitirdiler.", "Ekibimiz sonuçları pazartesi sunacak.",
        "Hava hafta sonu düzelecek.", "Anahtarlarını mutfak masasında unuttu.",
        "Uçak biletlerini yakında almalıyız.", "Kütüphane akşam altıda kapanıyor.",
        "Kardeşim İzmir'de hemşire olarak çalışıyor.", "Bir şey değişirse bana haber ver.",
        "Fiyat yüzde on iki arttı.", "Bu yol eski limana gidiyor.", "Dün yardımın için teşekkürler.",
        "Varınca seni ararım.", "Sunucu hatasız yeniden başladı."}},
  };
  return c;
}

TEST(ApplyRules, OrdinarySentencesComeBackByteForByte) {
  // Counts texts, not checks: each sentence adds two, once alone and once with its neighbour.
  std::size_t checked = 0;
  for (const CorpusLanguage& row : corpus()) {
    // Made a string_view so that the comparisons with "en" and "ru" below compare characters; on
    // the const char* itself they would compare addresses.
    const std::string_view language = row.language;
    for (std::size_t i = 0; i < row.sentences.size(); ++i) {
      const std::string& one = row.sentences[i];
      // The pair tests what happens across a sentence end, where a capital, a repeat or a
      // correction might wrongly be seen. The index wraps, so the last sentence is joined to the
      // first. The joining space is used for Chinese and Japanese as well and must survive there
      // too.
      const std::string two = one + " " + row.sentences[(i + 1) % row.sentences.size()];
      // Pointers avoid copying the strings; both targets live until the end of this round.
      for (const std::string* text : {&one, &two}) {
        EXPECT_EQ(apply_rules(*text, true, language), *text) << row.language;
        // The disfluency pass is also run alone, because a change it makes could be hidden in the
        // full run if a later pass happened to undo it.
        EXPECT_EQ(vorbellix::dictionary::disfluency::remove_disfluencies(*text, language), *text) << row.language;
        ++checked;
      }
      // Without a language the Russian rules are active, so the Russian sentences must already
      // satisfy them and the English ones must not be touched by them. The other languages are not
      // checked in this mode.
      if (language == "en" || language == "ru") {
        EXPECT_EQ(apply_rules(one, true, std::nullopt), one) << "no language";
      }
    }
  }
  // Guards against a corpus that was emptied or cut down, with which the loops would pass without
  // testing much. At two texts per sentence, 300 needs at least 150 sentences.
  EXPECT_GE(checked, 300u);
}

}  // namespace
