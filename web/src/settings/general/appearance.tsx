import { patchSettings, useSettings, type ThemeSetting } from "../../lib/settings";
import { setTheme } from "../../lib/theme";
import { Group, Row, Segmented, Stepper, Switch } from "../ui";

// "Внешний вид": theme, zoom and how code is drawn, with a live sample.

const SAMPLE = [
  "function greet(name) {",
  "  const text = `Привет, ${name}! Это длинная строка, чтобы было видно, как переносятся строки, которые не помещаются в окно просмотра целиком`;",
  "  return text;",
  "}",
];

export function AppearanceSection() {
  const s = useSettings();
  return (
    <>
      <Group title="Интерфейс">
        <Row title="Тема">
          <Segmented<ThemeSetting>
            label="Тема"
            value={s.theme}
            options={[
              { value: "system", label: "Как в системе" },
              { value: "light", label: "Светлая" },
              { value: "dark", label: "Тёмная" },
            ]}
            onChange={setTheme}
          />
        </Row>
        <Row title="Масштаб" hint="Всё окно крупнее или мельче: Ctrl+= и Ctrl+−, обычный — Ctrl+0">
          <Stepper label="Масштаб" value={s.zoom} min={0.7} max={1.6} step={0.1} show={(v) => `${Math.round(v * 100)}%`} onChange={(zoom) => patchSettings({ zoom })} />
        </Row>
      </Group>
      <Group title="Код" hint="Просмотр файлов, диффы правок и вывод команд">
        <Row title="Размер шрифта">
          <Stepper label="Размер шрифта кода" value={s.codeFontSize} min={11} max={20} step={1} show={(v) => `${v} px`} onChange={(codeFontSize) => patchSettings({ codeFontSize })} />
        </Row>
        <Row title="Номера строк" hint="Щелчок по номеру выделяет строку, Shift — до неё; выделенное можно отправить в чат">
          <Switch checked={s.codeLineNumbers} label="Номера строк" onChange={(v) => patchSettings({ codeLineNumbers: v })} />
        </Row>
        <Row title="Переносить длинные строки">
          <Switch checked={s.codeWrap} label="Перенос строк" onChange={(v) => patchSettings({ codeWrap: v })} />
        </Row>
        <p className="mt-3 text-[13px] text-fg3">Образец — так код выглядит в просмотре файлов, диффах и выводе команд:</p>
        <div className="code-sample mt-2 overflow-x-auto rounded-xl border border-line bg-soft py-2 font-mono" style={{ fontSize: s.codeFontSize }}>
          {SAMPLE.map((line, i) => (
            <div key={i} className="flex">
              {s.codeLineNumbers && <span className="w-10 shrink-0 select-none pr-3 text-right text-fg3">{i + 1}</span>}
              <span className={`pr-3 ${s.codeWrap ? "whitespace-pre-wrap break-all" : "whitespace-pre"} ${s.codeLineNumbers ? "" : "pl-3"}`}>{line}</span>
            </div>
          ))}
        </div>
      </Group>
    </>
  );
}
