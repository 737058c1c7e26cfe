import { useRef, useState } from "react";
import { Check, Clock, Sparkles, Volume2, VolumeX } from "lucide-react";
import { Menu } from "../ui/menu";
import {
  COUNT_CHOICES,
  clampCount,
  countKinds,
  deriveDuration,
  deriveRatio,
  deriveResolution,
  EXTEND_TIP,
  imageCaps,
  imageRatioChoices,
  pictureSize,
  qualitiesOf,
  referenceMode,
  resolutionChoices,
  sizeChoice,
  SOUND_TIP,
  videoCaps,
  videoRatioChoices,
  type AttachmentKind,
  type Choice,
  type MediaKind,
  type VideoCaps,
} from "./rules";
import { changeParams, useMediaParams } from "./use_media";

// The picture and video parameters in the composer's bar. Every choice is merged into the stored
// parameters, which all media models share.

const LIST_WIDTH = 248;
const PANEL_WIDTH = 300;

function SelectPill<T extends string | number>({ title, value, choices, onChoose, testId }: {
  title: string;
  value: T;
  choices: readonly Choice<T>[];
  onChoose: (value: T) => void;
  testId: string;
}) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const current = choices.find((c) => c.value === value) ?? choices[0];
  return (
    <>
      <button ref={anchor} type="button" className="pill" data-testid={testId} title={title} aria-haspopup="menu" onClick={() => setOpen((o) => !o)}>
        <span>{current?.label ?? String(value)}</span>
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement="top-start" width={LIST_WIDTH}>
        <div className="px-3 py-1.5 text-xs font-medium text-fg3">{title}</div>
        {choices.map((c) => (
          <button
            key={String(c.value)}
            type="button"
            role="menuitemradio"
            aria-checked={c.value === current?.value}
            className="menu-item w-full"
            onClick={() => {
              setOpen(false);
              onChoose(c.value);
            }}
          >
            <span className="flex w-full items-start gap-2 text-left">
              <span className="flex min-w-0 flex-1 flex-col">
                <span>{c.label}</span>
                {c.hint && <span className="text-xs text-fg3">{c.hint}</span>}
              </span>
              <span className="w-4 shrink-0 pt-0.5">{c.value === current?.value && <Check size={14} aria-label="выбрано" />}</span>
            </span>
          </button>
        ))}
      </Menu>
    </>
  );
}

function Toggle({ on, label, tip, onToggle, icon, testId }: { on: boolean; label: string; tip: string; onToggle: () => void; icon: React.ReactNode; testId: string }) {
  return (
    <button type="button" className={`pill ${on ? "pill-on" : ""}`} aria-pressed={on} title={tip} data-testid={testId} onClick={onToggle}>
      {icon}
      <span>{label}</span>
    </button>
  );
}

const clampSeconds = (n: number, caps: VideoCaps) => Math.min(caps.max, Math.max(caps.min, Math.round(n)));

function DurationControl({ caps, stored }: { caps: VideoCaps; stored: number | undefined }) {
  const anchor = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const duration = deriveDuration(stored, caps);
  const auto = duration === -1;
  // The slider's last whole value, restored when automatic length is switched off.
  const lastValue = useRef(auto ? clampSeconds(10, caps) : duration);
  if (!auto) lastValue.current = duration;
  const shown = auto ? clampSeconds(10, caps) : duration;
  const store = (n: number) => changeParams({ duration: clampSeconds(n, caps) });
  return (
    <>
      <button ref={anchor} type="button" className="pill" data-testid="media-duration" title="Длительность" aria-haspopup="dialog" onClick={() => setOpen((o) => !o)}>
        <Clock size={14} aria-hidden />
        <span>{auto ? "Авто" : `${duration} с`}</span>
      </button>
      <Menu anchor={anchor} open={open} onClose={() => setOpen(false)} placement="top-start" width={PANEL_WIDTH}>
        <div className="flex flex-col gap-3 p-3" data-testid="duration-panel">
          <div className="flex items-center justify-between text-sm">
            <span className="font-medium">Длительность</span>
            <span className="text-fg2">{auto ? "Авто" : `${duration} с`}</span>
          </div>
          <input
            type="range"
            min={caps.min}
            max={caps.max}
            step={1}
            value={shown}
            aria-label="Длительность, секунд"
            aria-valuetext={`${shown} секунд`}
            className={auto ? "opacity-40" : ""}
            onChange={(e) => store(Number(e.target.value))}
          />
          <div className="flex justify-between text-xs text-fg3">
            <span>{caps.min} с</span>
            <span>{caps.max} с</span>
          </div>
          <div className="flex flex-wrap gap-1.5">
            {caps.presets
              .filter((p) => p >= caps.min && p <= caps.max)
              .map((p) => (
                <button key={p} type="button" className={`pill ${!auto && duration === p ? "pill-on" : ""}`} onClick={() => store(p)}>
                  {p} с
                </button>
              ))}
          </div>
          {caps.auto && (
            <div className="flex items-center justify-between gap-2 text-sm">
              <span className="flex flex-col">
                <span>Авто</span>
                <span className="text-xs text-fg3">длину выберет модель</span>
              </span>
              <button
                type="button"
                role="switch"
                aria-checked={auto}
                aria-label="Авто"
                onClick={() => changeParams({ duration: auto ? lastValue.current : -1 })}
                className={`switch relative inline-flex h-6 w-10 shrink-0 items-center rounded-full transition-colors ${auto ? "bg-inverse" : "bg-strong"}`}
              >
                <span className={`absolute h-5 w-5 rounded-full bg-surface shadow-soft transition-transform ${auto ? "translate-x-[18px]" : "translate-x-[2px]"}`} />
              </button>
            </div>
          )}
          <button type="button" className="btn btn-secondary btn-sm self-end" onClick={() => setOpen(false)}>
            Готово
          </button>
        </div>
      </Menu>
    </>
  );
}

export function MediaControls({ kind, model, kinds, text }: { kind: MediaKind; model: string; kinds: readonly AttachmentKind[]; text: string }) {
  const params = useMediaParams();
  const extend = (
    <Toggle
      on={params.prompt_extend === true}
      label="Улучшать"
      tip={EXTEND_TIP}
      testId="media-extend"
      icon={<Sparkles size={14} aria-hidden />}
      onToggle={() => changeParams({ prompt_extend: params.prompt_extend !== true })}
    />
  );
  if (kind === "image") {
    const caps = imageCaps(model);
    const { ratio, quality } = sizeChoice(params.size, caps);
    const qualities = qualitiesOf(caps);
    return (
      <>
        <SelectPill
          title="Формат"
          testId="media-ratio"
          value={ratio}
          choices={imageRatioChoices}
          onChoose={(r) => changeParams({ size: pictureSize(r, quality, caps) })}
        />
        <SelectPill
          title="Качество"
          testId="media-quality"
          value={quality}
          choices={qualities.map((q) => ({ value: q.value, label: q.value, hint: q.hint }))}
          onChoose={(q) => changeParams({ size: pictureSize(ratio, q, caps) })}
        />
        <SelectPill title="Сколько вариантов" testId="media-count" value={clampCount(params.n)} choices={COUNT_CHOICES} onChoose={(n) => changeParams({ n })} />
        {extend}
      </>
    );
  }
  const caps = videoCaps(model);
  const counts = countKinds(kinds);
  const showRatio = counts.images === 0 || referenceMode(caps, counts, text);
  const sound = params.video_audio !== false;
  return (
    <>
      <SelectPill
        title="Разрешение"
        testId="media-resolution"
        value={deriveResolution(params.resolution, caps)}
        choices={resolutionChoices(caps)}
        onChoose={(resolution) => changeParams({ resolution })}
      />
      <DurationControl caps={caps} stored={params.duration} />
      {showRatio && (
        <SelectPill
          title="Формат кадра"
          testId="media-ratio"
          value={deriveRatio(params.ratio, caps)}
          choices={videoRatioChoices(caps)}
          onChoose={(ratio) => changeParams({ ratio })}
        />
      )}
      {caps.sound && (
        <Toggle
          on={sound}
          label="Звук"
          tip={SOUND_TIP}
          testId="media-sound"
          icon={sound ? <Volume2 size={14} aria-hidden /> : <VolumeX size={14} aria-hidden />}
          onToggle={() => changeParams({ video_audio: !sound })}
        />
      )}
      {extend}
    </>
  );
}
