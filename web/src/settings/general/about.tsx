import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ExternalLink } from "lucide-react";
import { appApi, updateApi } from "../../lib/api";
import { errorText } from "../../lib/invoke";
import { UpdateCard } from "../../sidebar/update_card";
import { toast } from "../../ui/toast";
import { appInfoQuery } from "../app_info";
import { Group, Row, Spinner } from "../ui";

// "О приложении": the version, the update check with the sidebar's update card, and support.
// A build without the release key does not update itself: the back end reports the state "off",
// and the section says so instead of offering a check.

export const NO_SELF_UPDATE = "Эта сборка не обновляется сама";

export function AboutSection() {
  const info = useQuery(appInfoQuery());
  const version = info.data?.version ?? "";
  const update = useQuery({ queryKey: ["update_status"], queryFn: updateApi.status });
  const selfUpdate = update.data?.state !== "off";
  const [checking, setChecking] = useState(false);
  const check = async () => {
    setChecking(true);
    try {
      const found = await appApi.checkUpdates();
      if (!found) toast(`Обновлений нет — у вас последняя версия ${version}`);
    } catch (e) {
      toast(`Не удалось проверить обновления: ${errorText(e)}`, "error");
    } finally {
      setChecking(false);
    }
  };
  return (
    <>
      <Group title="Приложение">
        <Row title={`«Кавра» ${version}`.trim()} hint="Ваш агент на этом компьютере">
          {selfUpdate ? (
            <button type="button" className="btn btn-secondary btn-sm" disabled={checking} onClick={() => void check()}>
              {checking && <Spinner />}
              Проверить обновления
            </button>
          ) : (
            <span className="about-no-update text-xs text-fg3">{NO_SELF_UPDATE}</span>
          )}
        </Row>
        <div className="about-update max-w-[320px]">
          <UpdateCard />
        </div>
      </Group>
      <Group title="Поддержка" hint="Вопросы об аккаунте, оплате и приложении">
        <div>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => void appApi.openSite("/support").catch((e: unknown) => toast(errorText(e), "error"))}>
            Написать
            <ExternalLink size={14} aria-hidden />
          </button>
        </div>
      </Group>
    </>
  );
}
